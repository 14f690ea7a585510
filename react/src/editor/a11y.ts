// Two controls of the editor's own toolbar fail an accessibility check: the main menu button has
// an icon and no name, and the zoom button's name ("Reset zoom") leaves out the zoom it shows. The
// editor offers no prop for either, so their attributes are set as they appear.
function fix(root: ParentNode): void {
  for (const button of root.querySelectorAll<HTMLButtonElement>(".main-menu-trigger:not([aria-label])")) {
    button.setAttribute("aria-label", "Main menu");
  }
  // Without its own label the button is named by what it shows; its title still describes it.
  for (const button of root.querySelectorAll<HTMLButtonElement>(".reset-zoom-button[aria-label]")) {
    button.removeAttribute("aria-label");
  }
}

export function fixEditorLabels(root: HTMLElement): () => void {
  fix(root);
  const observer = new MutationObserver(() => fix(root));
  observer.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ["aria-label"] });
  return () => observer.disconnect();
}
