// Values the build puts in (vite.config.ts).

/** The front end's own version, from package.json. */
declare const __FARROWLUNE_VERSION__: string;

declare module "virtual:farrowlune-licenses" {
  export interface LicensedComponent {
    name: string;
    version: string;
    /** Where the component comes from: the npm registry or a Debian package. */
    source: "npm" | "debian";
    license: string;
    text: string;
  }
  const components: LicensedComponent[];
  export default components;
}
