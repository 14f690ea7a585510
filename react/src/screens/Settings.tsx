import { useEffect, useState, type FormEvent } from "react";
import { api, ApiError, type ConfigSaveResult, type ProviderConfig } from "../lib/api";
import { Link } from "../lib/Link";

type Config = Record<string, ProviderConfig>;

// Which field a refused save concerns: a failure to reach the service points at the address,
// everything else at the key the service judged.
const URL_ERRORS = new Set(["provider_unreachable", "provider_endpoint_missing", "provider_timeout"]);

interface Refusal {
  provider: string;
  field: "url" | "api_key";
  message: string;
}

function refusalOf(result: ConfigSaveResult): Refusal | null {
  if (result.status !== "error" || !result.provider) return null;
  return { provider: result.provider, field: URL_ERRORS.has(result.error_code ?? "") ? "url" : "api_key", message: result.message };
}

function fieldId(provider: string, field: string): string {
  return `provider-${provider.replace(/[^A-Za-z0-9_-]/g, "_")}-${field}`;
}

export function Settings() {
  return (
    <div className="page">
      <header className="page-header">
        <h1>Settings</h1>
        <nav aria-label="Main">
          <Link href="/">All canvases</Link>
        </nav>
      </header>
      <main className="settings">
        <Providers />
        <Proxy />
        <MediaFolder />
      </main>
    </div>
  );
}

function Providers() {
  const [config, setConfig] = useState<Config | null>(null);
  const [shown, setShown] = useState<Set<string>>(new Set());
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const [notice, setNotice] = useState<{ ok: boolean; text: string } | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    api.getConfig().then(setConfig, (e: Error) => setNotice({ ok: false, text: `Could not load the providers: ${e.message}` }));
  }, []);

  const providers = config ? Object.keys(config).filter((key) => config[key] && typeof config[key] === "object" && !Array.isArray(config[key])) : [];

  const edit = (provider: string, field: "url" | "api_key", value: string) => {
    setConfig((current) => (current ? { ...current, [provider]: { ...current[provider], [field]: value } } : current));
    if (refusal?.provider === provider) setRefusal(null);
  };

  const save = async (event: FormEvent) => {
    event.preventDefault();
    if (!config) return;
    setSaving(true);
    setNotice(null);
    setRefusal(null);
    try {
      const result = await api.saveConfig(config);
      const refused = refusalOf(result);
      if (refused) {
        setRefusal(refused);
      } else if (result.status === "error") {
        setNotice({ ok: false, text: result.message });
      } else {
        setNotice({ ok: true, text: result.message });
      }
    } catch (e) {
      setNotice({ ok: false, text: `Could not save: ${(e as Error).message}` });
    } finally {
      setSaving(false);
    }
  };

  return (
    <section aria-labelledby="providers-heading">
      <h2 id="providers-heading">Model providers</h2>
      {config === null && !notice && <p>Loading…</p>}
      <form onSubmit={save}>
        {providers.map((provider) => {
          const section = config![provider];
          const urlId = fieldId(provider, "url");
          const keyId = fieldId(provider, "api_key");
          const errorId = fieldId(provider, "error");
          const refusedField = refusal?.provider === provider ? refusal.field : null;
          const visible = shown.has(provider);
          return (
            <fieldset key={provider} className="provider">
              <legend>{provider}</legend>
              <div className="field">
                <label htmlFor={urlId}>{provider} URL</label>
                <input
                  id={urlId}
                  type="url"
                  value={typeof section.url === "string" ? section.url : ""}
                  onChange={(e) => edit(provider, "url", e.target.value)}
                  aria-invalid={refusedField === "url" || undefined}
                  aria-describedby={refusedField === "url" ? errorId : undefined}
                />
                {refusedField === "url" && (
                  <p id={errorId} role="alert" className="error-text">
                    {refusal!.message}
                  </p>
                )}
              </div>
              <div className="field">
                <label htmlFor={keyId}>{provider} API key</label>
                <div className="inline">
                  <input
                    id={keyId}
                    type={visible ? "text" : "password"}
                    autoComplete="off"
                    value={typeof section.api_key === "string" ? section.api_key : ""}
                    onChange={(e) => edit(provider, "api_key", e.target.value)}
                    aria-invalid={refusedField === "api_key" || undefined}
                    aria-describedby={refusedField === "api_key" ? errorId : undefined}
                  />
                  <button
                    type="button"
                    aria-pressed={visible}
                    onClick={() =>
                      setShown((current) => {
                        const next = new Set(current);
                        if (next.has(provider)) next.delete(provider);
                        else next.add(provider);
                        return next;
                      })
                    }
                  >
                    Show {provider} API key
                  </button>
                </div>
                {refusedField === "api_key" && (
                  <p id={errorId} role="alert" className="error-text">
                    {refusal!.message}
                  </p>
                )}
              </div>
            </fieldset>
          );
        })}
        {refusal && !providers.includes(refusal.provider) && (
          <p role="alert" className="error-text">
            {refusal.message}
          </p>
        )}
        <button type="submit" className="primary" disabled={!config || saving}>
          Save providers
        </button>
        {notice && (
          <p role={notice.ok ? "status" : "alert"} className={notice.ok ? "ok-text" : "error-text"}>
            {notice.text}
          </p>
        )}
      </form>
    </section>
  );
}

function Proxy() {
  const [proxy, setProxy] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  useEffect(() => {
    api.getProxy().then((r) => setProxy(typeof r.proxy === "string" ? r.proxy : ""), () => undefined);
  }, []);
  const save = async (event: FormEvent) => {
    event.preventDefault();
    setError(null);
    setSaved(null);
    try {
      const result = await api.saveProxy(proxy.trim());
      if (result.status === "error") setError(result.message);
      else setSaved("Proxy saved.");
    } catch (e) {
      setError(e instanceof ApiError ? e.message : `Could not save: ${(e as Error).message}`);
    }
  };
  return (
    <section aria-labelledby="proxy-heading">
      <h2 id="proxy-heading">Proxy</h2>
      <form onSubmit={save} className="field">
        <label htmlFor="proxy-input">Proxy</label>
        <p id="proxy-hint" className="hint">
          "no_proxy", "system", or a proxy URL (http, https, socks4 or socks5).
        </p>
        <div className="inline">
          <input
            id="proxy-input"
            value={proxy}
            onChange={(e) => setProxy(e.target.value)}
            aria-invalid={!!error || undefined}
            aria-describedby={error ? "proxy-hint proxy-error" : "proxy-hint"}
          />
          <button type="submit">Save proxy</button>
        </div>
        {error && (
          <p id="proxy-error" role="alert" className="error-text">
            {error}
          </p>
        )}
        {saved && (
          <p role="status" className="ok-text">
            {saved}
          </p>
        )}
      </form>
    </section>
  );
}

function MediaFolder() {
  const [path, setPath] = useState("");
  const [effective, setEffective] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api.getMediaFolder().then(
      (r) => {
        setPath(r.is_default ? "" : r.path);
        setEffective(r.path);
      },
      () => undefined,
    );
  }, []);
  const save = async (event: FormEvent) => {
    event.preventDefault();
    setError(null);
    try {
      const result = await api.saveMediaFolder(path.trim());
      setEffective(result.path);
      setPath(result.is_default ? "" : result.path);
    } catch (e) {
      setError(e instanceof ApiError ? e.message : `Could not save: ${(e as Error).message}`);
    }
  };
  return (
    <section aria-labelledby="media-heading">
      <h2 id="media-heading">Media folder</h2>
      <form onSubmit={save} className="field">
        <label htmlFor="media-input">Media folder</label>
        <p id="media-hint" className="hint">
          Where generated and uploaded media are stored. Leave empty for the default folder.
        </p>
        <div className="inline">
          <input
            id="media-input"
            value={path}
            onChange={(e) => setPath(e.target.value)}
            aria-invalid={!!error || undefined}
            aria-describedby={error ? "media-hint media-error" : "media-hint"}
          />
          <button type="submit">Save media folder</button>
        </div>
        {effective !== null && (
          <p role="status" className="hint">
            In use: <output data-testid="media-folder-path">{effective}</output>
          </p>
        )}
        {error && (
          <p id="media-error" role="alert" className="error-text">
            {error}
          </p>
        )}
      </form>
    </section>
  );
}
