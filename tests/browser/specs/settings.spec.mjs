// Settings: a provider key the service refuses is not saved, and the refusal stands beside the key.
import { MODEL, MODEL_KEY } from "../support/script.mjs";
import { api, expect, test } from "../support/fixtures.mjs";

test("a refused provider key shows the refusal beside its field and changes nothing", async ({ page, shot }) => {
  const { provider, model } = MODEL;
  await page.goto("/settings");
  await expect(page.getByRole("heading", { level: 1, name: "Settings" })).toBeVisible();
  const group = page.getByRole("group", { name: provider, exact: true });
  const key = group.getByLabel(`${provider} API key`, { exact: true });
  await expect(group.getByRole("textbox", { name: `${provider} URL` })).toHaveValue((await api("/api/config"))[provider].url);
  await expect(key).toHaveAttribute("type", "password");
  await group.getByRole("button", { name: `Show ${provider} API key` }).click();
  await expect(key).toHaveAttribute("type", "text");
  await expect(key).toHaveValue(MODEL_KEY);
  await shot("providers");

  await key.fill("sk-refused-by-the-service");
  await page.getByRole("button", { name: "Save providers" }).click();
  const refusal = `模型 ${provider}:${model} 校验未通过，配置未保存：API 密钥无效，请检查后重试`;
  const alert = page.getByRole("alert").filter({ hasText: refusal });
  await expect(alert).toHaveCount(1);
  // Beside the field: the key's description is the alert.
  const describedBy = ((await key.getAttribute("aria-describedby")) ?? "").split(/\s+/);
  expect(describedBy).toContain(await alert.getAttribute("id"));
  await shot("refused");

  expect((await api("/api/config"))[provider].api_key).toBe(MODEL_KEY);
});
