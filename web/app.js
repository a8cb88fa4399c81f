// The administration interface. Until its screens are in place the page
// keeps the shell and says where the API is.
'use strict';

(() => {
  const app = document.getElementById('app');
  if (!app) return;
  const p = document.createElement('p');
  p.className = 'loading-page';
  p.textContent = 'The web interface is not available in this version yet; the API is at /api/v1.';
  app.replaceChildren(p);
})();
