// A clip's video or slide deck, played from the loopback server's player
// page. Nothing is asked for while embeds are off or the clip has no oEmbed
// address; an answer without a recognisable player shows nothing.

import { useEffect, useState } from "react";
import { useTranslation } from "../i18n/i18n";
import { commands } from "../ipc/bridge";
import { embedOf, localProxyPort, playerUrl, validPort, type Embed } from "./embeds";

export function EmbedFrame({ oembedUrl }: { oembedUrl: string }) {
  const { t } = useTranslation();
  const [embed, setEmbed] = useState<Embed | null>(null);
  const [port, setPort] = useState<number | null>(null);

  useEffect(() => {
    let alive = true;
    setEmbed(null);
    commands.getOembed(oembedUrl, null).then(
      (r) => {
        if (!alive) return;
        if (r.status === "ok") setEmbed(embedOf(r.data));
        else console.warn("Failed to load the embed:", r.error);
      },
      (e) => console.warn("Failed to load the embed:", e),
    );
    return () => {
      alive = false;
    };
  }, [oembedUrl]);

  useEffect(() => {
    if (!embed) return;
    let alive = true;
    const onPort = (e: Event) => {
      const p = validPort((e as CustomEvent).detail);
      if (p !== null && alive) setPort(p);
    };
    window.addEventListener("local-proxy-port-updated", onPort);
    void localProxyPort().then((p) => {
      if (alive && p !== null) setPort((cur) => cur ?? p);
    });
    return () => {
      alive = false;
      window.removeEventListener("local-proxy-port-updated", onPort);
    };
  }, [embed]);

  if (!embed || port === null) return null;
  const title = embed.kind === "video" ? t("reader.video") : t("reader.slides");
  return (
    <div className={`fl-embed is-${embed.kind}`} data-testid="embed">
      <iframe
        src={playerUrl(embed, port)}
        title={title}
        sandbox="allow-scripts allow-same-origin allow-presentation allow-popups"
        allow="autoplay; encrypted-media; fullscreen; picture-in-picture"
        allowFullScreen
        referrerPolicy="strict-origin-when-cross-origin"
      />
    </div>
  );
}
