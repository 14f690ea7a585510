import type { ChatMessage, UploadedImage } from "../lib/api";

export interface Attachment extends UploadedImage {
  dataURL: string;
  name: string;
}

// A user message as the server expects it: the text names each attached picture's stored file and
// size in an <input_images> block, and the pixels follow as image_url parts in the same order, so
// the server can replace them by references to the stored files.
export function userMessage(text: string, attachments: readonly Attachment[]): ChatMessage {
  if (!attachments.length) {
    return { role: "user", content: text };
  }
  const tags = attachments.map(
    (a, i) => `<image index="${i + 1}" file_id="${escapeAttribute(a.file_id)}" width="${Math.round(a.width)}" height="${Math.round(a.height)}" />`,
  );
  const block = `<input_images count="${attachments.length}">\n${tags.join("\n")}\n</input_images>`;
  return {
    role: "user",
    content: [
      { type: "text", text: text ? `${text}\n\n${block}` : block },
      ...attachments.map((a) => ({ type: "image_url", image_url: { url: a.dataURL } })),
    ],
  };
}

// Values may hold no double quote; a stored file name never does, but a name is outside input.
function escapeAttribute(value: string): string {
  return value.replace(/[&"<>]/g, (c) => ({ "&": "&amp;", '"': "&quot;", "<": "&lt;", ">": "&gt;" })[c]!);
}
