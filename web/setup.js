// The setup-link page. Until its screens are in place it checks the link
// and says whether it can be used.
'use strict';

(() => {
  const app = document.getElementById('app');
  if (!app) return;
  const token = decodeURIComponent(location.pathname.replace(/\/+$/, '').split('/').pop() || '');
  const say = (text) => {
    const p = document.createElement('p');
    p.className = 'loading-page';
    p.textContent = text;
    app.replaceChildren(p);
  };
  fetch(`/api/v1/setup/${encodeURIComponent(token)}`, { credentials: 'omit' })
    .then((res) => say(res.ok ? 'This link is valid.' : "This link isn't valid"))
    .catch(() => say("The server can't be reached. Reload the page to try again."));
})();
