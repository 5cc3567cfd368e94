// Marks the page with the label of the window it is in (window.__VELKOR_WINDOW__, which the host
// gives each window's page), so the stylesheet shows what that window is for; "main" elsewhere.
'use strict';
(function () {
  const view = window.__VELKOR_WINDOW__;
  document.documentElement.dataset.window = view && typeof view.label === 'string' ? view.label : 'main';
})();
