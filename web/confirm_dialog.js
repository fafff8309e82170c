// One question before something is removed, in the page's #confirm dialog.
// Escape and "Keep it" answer no; the focus goes back where it was.

const $ = (id) => document.getElementById(id);

// Resolves true when the administrator confirms.
export function confirmAction(title, text, yes) {
  const dialog = $('confirm');
  const cancel = $('confirm-cancel');
  const confirm = $('confirm-yes');
  const back = document.activeElement;
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  confirm.textContent = yes;
  return new Promise((resolve) => {
    const done = (answer) => {
      confirm.onclick = null;
      cancel.onclick = null;
      dialog.onclose = null;
      if (dialog.open) dialog.close();
      if (back && back.isConnected) back.focus();
      resolve(answer);
    };
    confirm.onclick = () => done(true);
    cancel.onclick = () => done(false);
    dialog.onclose = () => done(false);
    dialog.showModal();
    cancel.focus();
  });
}
