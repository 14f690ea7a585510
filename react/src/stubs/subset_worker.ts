// No worker script: the editor then embeds fonts on the main thread through subset_shared.
export const WorkerUrl = undefined;
