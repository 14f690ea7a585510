// Languages the client does not offer: the editor falls back to its built-in English texts for
// every key missing here.
export default {};
