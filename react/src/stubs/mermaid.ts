// Stand-in for the diagram-from-text converter, left out of the build for its size.
export async function parseMermaidToExcalidraw(): Promise<never> {
  throw new Error("Diagrams from text are not available in this client.");
}
