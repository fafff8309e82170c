// Building the page's elements in code. Texts go in as textContent (or
// through props), never as markup.

// A `tag` element with `props` assigned and `children` appended.
export function make(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  node.append(...children);
  return node;
}
