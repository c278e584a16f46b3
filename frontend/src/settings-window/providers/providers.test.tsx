import { act, cleanup, configure, fireEvent, getConfig, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage } from "../../i18n/i18n";
import { resetSettingsStoreForTests } from "../../settings/store";
import { CoreError, flushPromises, removeFakeCore, type FakeCore } from "../../test/fakeCore";
import { currentToasts, dismissToast } from "../../ui/toast";
import SettingsWindow from "../SettingsWindow";
import { openAt, settingsCore } from "../testCore";
import { resetSavedKeysForTests } from "./llmConfig";
import {
  addProvider,
  changeKind,
  newProvider,
  pickModel,
  readinessProblem,
  removeProvider,
  verificationMessage,
  type LlmProvider,
} from "./rules";

let core: FakeCore;

// Every wait below is for a state (a card drawn, a call made, a record
// stored) and ends as soon as it holds. The whole settings window renders
// several times before a card shows, which alone can take most of the
// library's default 1 s on an idle machine; the bound only decides how long
// a real failure takes to report, so it sits well inside the test timeout.
let defaultWait: number;
beforeAll(() => {
  defaultWait = getConfig().asyncUtilTimeout;
  configure({ asyncUtilTimeout: 10_000 });
});
afterAll(() => configure({ asyncUtilTimeout: defaultWait }));

beforeEach(() => {
  resetSettingsStoreForTests();
  resetSavedKeysForTests();
  window.localStorage.clear();
  changeLanguage("en");
  for (const t of currentToasts()) dismissToast(t.id);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  removeFakeCore();
});

function provider(id: string, over: Partial<LlmProvider> = {}): LlmProvider {
  return {
    id,
    name: `Provider ${id}`,
    type: "openai",
    apiFormat: null,
    endpoint: "https://api.openai.com/v1",
    apiKey: null,
    model: "gpt-5.4-nano",
    availableModels: null,
    modelsLastFetched: null,
    createdAt: 1,
    updatedAt: 1,
    ...over,
  };
}

describe("provider rules", () => {
  it.each([
    [{ type: "openai", model: "" }, "settings.providers.readiness.modelRequired"],
    [{ type: "openai", apiKey: null }, "settings.providers.readiness.keyRequired"],
    [{ type: "anthropic", apiKey: "  " }, "settings.providers.readiness.keyRequired"],
    [{ type: "gemini", apiKey: "k" }, null],
    [{ type: "custom", endpoint: "" }, "settings.providers.readiness.endpointRequired"],
    [{ type: "custom", endpoint: "not a url" }, "settings.providers.readiness.endpointInvalid"],
    [{ type: "custom", endpoint: "ftp://models.example" }, "settings.providers.readiness.endpointScheme"],
    [{ type: "custom", endpoint: "http://localhost:11434/v1" }, null],
    [{ type: "foundation", model: "" }, null],
  ] as [Partial<LlmProvider>, string | null][])("readiness of %j", (over, problem) => {
    expect(readinessProblem(provider("x", over))).toBe(problem);
  });

  it("a kind change sets the kind's endpoint and resets the model; custom keeps its endpoint", () => {
    const p = provider("x", { availableModels: ["a"], modelsLastFetched: 5, endpoint: "https://mine.example/v1" });
    expect(changeKind(p, "anthropic", 9)).toMatchObject({ type: "anthropic", endpoint: "https://api.anthropic.com", model: "", availableModels: null, modelsLastFetched: null, updatedAt: 9 });
    expect(changeKind(p, "foundation")).toMatchObject({ endpoint: "http://127.0.0.1:9999/v1", model: "foundation", availableModels: ["a"] });
    expect(changeKind(p, "custom")).toMatchObject({ endpoint: "https://mine.example/v1", apiFormat: "openai", model: "" });
  });

  it.each([
    ["openai", ["gpt-4o", "gpt-5.4-nano", "o3"], "gpt-5.4-nano"],
    ["anthropic", ["claude-3-opus", "claude-haiku-4-5-20251001", "claude-haiku-4-5-20250101"], "claude-haiku-4-5-20251001"],
    ["anthropic", ["claude-haiku-4-5-2025", "claude-3-opus"], "claude-3-opus"],
    ["gemini", ["gemini-pro", "gemini-1.5"], "gemini-1.5"],
    ["custom", ["z-model", "a-model"], "a-model"],
    ["openai", [], null],
  ])("%s listing %j preselects %j", (kind, models, expected) => {
    expect(pickModel(kind, models)).toBe(expected);
  });

  it.each([
    ["Error: OpenAI API Error (401): bad", "onboarding.ai.errors.invalidKey"],
    ["Invalid API key provided", "onboarding.ai.errors.invalidKey"],
    ["Anthropic API Error (403): forbidden", "onboarding.ai.errors.permission"],
    ["Gemini API Error (429): Too Many Requests", "onboarding.ai.errors.rateLimited"],
    ["error sending request: operation timeout", "onboarding.ai.errors.network"],
    ["OpenAI API Error (503): down", "onboarding.ai.errors.server"],
    ["x".repeat(121), "onboarding.ai.errors.generic"],
  ])("a failed check %j reads as %s", (error, key) => {
    expect(verificationMessage(error)).toEqual({ key });
  });

  it("a short unknown failure is shown as it is", () => {
    expect(verificationMessage("Command list_models not found")).toEqual({ text: "Command list_models not found" });
  });

  it("the first provider becomes active; deleting the active one activates the first left", () => {
    const a = newProvider(1);
    const b = newProvider(2);
    let cfg = addProvider({ providers: null, activeProviderId: null }, a);
    cfg = addProvider(cfg, b);
    expect(cfg.activeProviderId).toBe(a.id);
    expect(removeProvider({ ...cfg, activeProviderId: b.id }, a.id).activeProviderId).toBe(b.id);
    expect(removeProvider(cfg, a.id).activeProviderId).toBe(b.id);
    expect(removeProvider(removeProvider(cfg, a.id), b.id).activeProviderId).toBeNull();
  });
});

describe("provider cards", () => {
  const storedConfig = () => core.memory.llmConfig as { providers: LlmProvider[]; activeProviderId: string | null };

  async function open(providers: LlmProvider[], active: string | null, secrets: Record<string, string> = {}) {
    core = settingsCore();
    core.memory.llmConfig = { providers, activeProviderId: active };
    core.on("get_secret", (a) => {
      const v = secrets[a.key as string];
      if (v === undefined) throw new CoreError("No matching entry found in secure storage");
      return v;
    });
    core.on("check_provider_connection", () => "");
    core.on("list_models", () => ["gpt-4o", "gpt-5.4-nano"]);
    openAt("?tab=providers");
    render(<SettingsWindow />);
    await screen.findByRole("button", { name: /Provider p1/ });
    await act(() => flushPromises(20));
  }
  const card = (id: string) => document.querySelector<HTMLElement>(`[data-provider-id="${id}"]`)!;
  const expand = (id: string) => fireEvent.click(within(card(id)).getByRole("button", { name: new RegExp(`Provider ${id}`) }));
  const field = (id: string, label: string) => within(card(id)).getByLabelText(label) as HTMLInputElement;
  const edit = (id: string, label: string, value: string) => {
    const input = field(id, label);
    fireEvent.change(input, { target: { value } });
    fireEvent.blur(input);
  };

  it("the readiness text shows on a card and keeps its check buttons off", async () => {
    await open([provider("p1", { type: "custom", endpoint: "", model: "m" })], "p1");
    expand("p1");
    expect(within(card("p1")).getByText("Endpoint URL is required")).toBeTruthy();
    expect((within(card("p1")).getByRole("button", { name: "Test Connection" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("Set as Active checks again only after the kind, dialect, endpoint, model or key changed", async () => {
    await open([provider("p1"), provider("p2"), provider("p3")], "p1", { provider_p1: "k1", provider_p2: "k2", provider_p3: "k3" });
    expand("p2");
    fireEvent.click(within(card("p2")).getByRole("button", { name: "Test Connection" }));
    await waitFor(() => expect(currentToasts().map((t) => t.message)).toContain("Connection successful"));
    expect(core.count("check_provider_connection")).toBe(1);
    // a new name vouches for nothing but changes nothing the check covered
    edit("p2", "Name", "Renamed");
    fireEvent.click(within(card("p2")).getByRole("button", { name: "Set as Active" }));
    await waitFor(() => expect(storedConfig().activeProviderId).toBe("p2"));
    expect(core.count("check_provider_connection")).toBe(1);

    expand("p3");
    fireEvent.click(within(card("p3")).getByRole("button", { name: "Test Connection" }));
    await waitFor(() => expect(core.count("check_provider_connection")).toBe(2));
    edit("p3", "Endpoint URL", "https://proxy.example/v1");
    core.on("check_provider_connection", () => {
      throw new CoreError("Connection Failed: 404 Not Found");
    });
    fireEvent.click(within(card("p3")).getByRole("button", { name: "Set as Active" }));
    expect(await within(card("p3")).findByText("Connection Failed: 404 Not Found")).toBeTruthy();
    expect(core.count("check_provider_connection")).toBe(3);
    expect(storedConfig().activeProviderId).toBe("p2");
  });

  it("deleting the active provider makes the first remaining one active and removes its key", async () => {
    await open([provider("p1"), provider("p2"), provider("p3")], "p1", { provider_p1: "k1" });
    expand("p1");
    fireEvent.click(within(card("p1")).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(storedConfig().providers.map((p) => p.id)).toEqual(["p2", "p3"]));
    expect(storedConfig().activeProviderId).toBe("p2");
    await waitFor(() => expect(core.calls.filter((c) => c.cmd === "delete_secret").map((c) => c.args)).toEqual([{ key: "provider_p1" }]));
  });

  it("an entered key goes to the keychain, never into the stored record, and lists the models as a silent check", async () => {
    await open([provider("p1", { model: "" })], "p1");
    expand("p1");
    edit("p1", "API Key", "  sk-new  ");
    await waitFor(() => expect(core.calls.filter((c) => c.cmd === "save_secret").map((c) => c.args)).toEqual([{ key: "provider_p1", value: "sk-new" }]));
    await waitFor(() => expect(storedConfig().providers[0].model).toBe("gpt-5.4-nano"));
    expect(core.calls.find((c) => c.cmd === "list_models")?.args).toMatchObject({ provider: { id: "p1", apiKey: "sk-new" } });
    expect(storedConfig().providers[0]).toMatchObject({ apiKey: null, availableModels: ["gpt-4o", "gpt-5.4-nano"] });
    expect(JSON.stringify(core.saved)).not.toContain("sk-new");
    // the listing vouched for the key: activating needs no further check
    expect(core.count("check_provider_connection")).toBe(0);
  });

  it("a key the keychain refuses is stored nowhere and the user is told", async () => {
    await open([provider("p1"), provider("p2", { name: "Work" })], "p1");
    core.on("save_secret", () => {
      throw new CoreError("Secret Service is locked");
    });
    fireEvent.click(within(card("p2")).getByRole("button", { name: /Work/ }));
    edit("p2", "API Key", "sk-secret");
    await waitFor(() => expect(currentToasts().map((t) => t.message)).toContain("Failed to save API key for Work securely"));
    expect(JSON.stringify(core.memory.llmConfig)).not.toContain("sk-secret");
  });

  it("an old record that still carries a key moves it to the keychain on the next save", async () => {
    await open([provider("p1", { apiKey: "sk-old" })], "p1");
    expand("p1");
    edit("p1", "Name", "Main");
    await waitFor(() => expect(core.calls.filter((c) => c.cmd === "save_secret").map((c) => c.args)).toEqual([{ key: "provider_p1", value: "sk-old" }]));
    await waitFor(() => expect(storedConfig().providers[0]).toMatchObject({ name: "Main", apiKey: null }));
  });

  it("a stored record it cannot read is kept as stored and written back unchanged", async () => {
    const odd = [
      { name: "No id", type: "openai", endpoint: "https://a.example/v1", model: "m", createdAt: 1, updatedAt: 1 },
      { id: "p9", name: "Mistyped time", type: "openai", endpoint: "https://b.example/v1", model: "m", createdAt: "yesterday" },
      { id: "p8", name: 7, type: "openai", endpoint: "", model: "", createdAt: 1, updatedAt: 1 },
    ];
    core = settingsCore();
    core.memory.llmConfig = { providers: [provider("p1"), ...odd], activeProviderId: "p1" };
    openAt("?tab=providers");
    render(<SettingsWindow />);
    await screen.findByRole("button", { name: /Provider p1/ });
    await act(() => flushPromises(20));
    expect(document.querySelectorAll("[data-provider-id]")).toHaveLength(1);
    expand("p1");
    edit("p1", "Name", "Main");
    await waitFor(() => expect(storedConfig().providers[0]).toMatchObject({ id: "p1", name: "Main" }));
    expect(storedConfig().providers.slice(1)).toEqual(odd);
  });

  it("a readable record without its optional keys is written back without them", async () => {
    core = settingsCore();
    core.memory.llmConfig = { providers: [{ id: "p1", name: "Provider p1", type: "openai", endpoint: "https://api.openai.com/v1", model: "gpt-5.4-nano" }], activeProviderId: "p1" };
    openAt("?tab=providers");
    render(<SettingsWindow />);
    await screen.findByRole("button", { name: /Provider p1/ });
    await act(() => flushPromises(20));
    expand("p1");
    edit("p1", "Name", "Main");
    await waitFor(() => expect(storedConfig().providers[0]).toMatchObject({ name: "Main" }));
    // an edit may stamp updatedAt; the keys the record lacked stay out
    const keys = Object.keys(storedConfig().providers[0]);
    for (const k of ["apiFormat", "apiKey", "availableModels", "modelsLastFetched", "createdAt"]) expect(keys).not.toContain(k);
  });

  it("Add Provider adds the defaults; the first one added is active", async () => {
    core = settingsCore();
    openAt("?tab=providers");
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole("button", { name: "Add Provider" }));
    await waitFor(() => expect(storedConfig().providers).toHaveLength(1));
    const p = storedConfig().providers[0];
    expect(p).toMatchObject({ name: "New Provider", type: "openai", apiFormat: null, endpoint: "https://api.openai.com/v1", apiKey: null, model: "", availableModels: null, modelsLastFetched: null });
    expect(p.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(storedConfig().activeProviderId).toBe(p.id);
    expect(core.emitted).toContainEqual({ event: "config-changed", payload: { source: "llm", windowLabel: "settings" } });
  });
});
