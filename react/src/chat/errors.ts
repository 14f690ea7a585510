// The fixed user-facing texts of the server's error codes.
export const ERROR_MESSAGES: Readonly<Record<string, string>> = {
  invalid_api_key: "API 密钥无效，请检查后重试",
  quota_exceeded: "账户余额不足或计费异常，请充值后重试",
  insufficient_permissions: "当前账号没有这个模型或接口的使用权限",
  model_not_found: "模型名称不存在，请检查模型名称是否正确",
  stream_mode_required: "当前模型不支持这种调用方式，需要使用流式调用",
  provider_endpoint_missing: "API 地址不兼容，缺少必要接口",
  rate_limit_exceeded: "请求过于频繁，请稍后再试",
  provider_timeout: "请求超时，请检查网络或稍后再试",
  provider_unreachable: "无法连接到模型服务，请检查 API 地址和网络",
  invalid_request: "请求参数不合法，当前配置或调用方式不兼容",
  content_blocked: "请求内容被服务商拦截，请调整输入内容后再试",
  provider_runtime_error: "模型服务返回异常，请稍后重试",
  session_busy: "当前会话仍有请求在处理中，请等待完成后重试，或新建聊天再试。",
};

// A time-out's text names the run's limit, which only the server knows, so its own text is shown.
export function userFacingError(code: string | null | undefined, raw: string | null | undefined): string {
  if (code && code !== "runtime_timeout" && ERROR_MESSAGES[code]) {
    return ERROR_MESSAGES[code];
  }
  const text = (raw ?? "").trim();
  if (text) {
    return text;
  }
  return code === "runtime_timeout" ? "Chat run timed out." : (code ?? "Unknown error");
}
