// Font embedding for SVG export without the subsetting WebAssembly module (about 1.8 MB of
// script): the whole font is embedded instead of the glyphs in use, which makes exported SVGs
// larger but never changes how they look.
export const Commands = { Subset: "SUBSET" };

export async function toBase64(buffer: ArrayBuffer): Promise<string> {
  const bytes = new Uint8Array(buffer);
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return `data:font/woff2;base64,${btoa(text)}`;
}

export async function subsetToBinary(buffer: ArrayBuffer): Promise<ArrayBuffer> {
  return buffer;
}

export async function subsetToBase64(buffer: ArrayBuffer): Promise<string> {
  return toBase64(buffer);
}
