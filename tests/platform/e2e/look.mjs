import fs from "node:fs";
import { By } from "selenium-webdriver";
import { openApp, waitFor } from "./harness.mjs";
const app = await openApp();
const d = app.driver;
const shot = async (n) => fs.writeFileSync(`/tmp/s7shots/${n}.png`, Buffer.from(await d.takeScreenshot(), "base64"));
const click = async (text) => (await waitFor(async () => { const b = await d.findElements(By.xpath(`//button[normalize-space(.)=${JSON.stringify(text)}]`)); return b[0]; }, 10000, text)).click();
try {
  await waitFor(() => d.executeScript("return !!document.querySelector('[data-step]')"), 15000, "guide");
  await shot("ob-welcome");
  await click("Get Started"); await shot("ob-language");
  await click("Next"); await shot("ob-appearance");
  await click("Next"); await new Promise(r => setTimeout(r, 500)); await shot("ob-ai-select");
  await click("OpenAI"); await shot("ob-ai-config");
  await click("Skip for Now"); await shot("ob-feeds");
  await click("Skip for Now"); await shot("ob-extension");
  await click("Next"); await shot("ob-final");
  await click("Start Reading");
  await new Promise(r => setTimeout(r, 900)); await shot("tour-1");
  await click("Next"); await new Promise(r => setTimeout(r, 300)); await shot("tour-2");
  await click("Next"); await new Promise(r => setTimeout(r, 300)); await shot("tour-3");
} finally { await app.close(); }
