/*
 * Holds the two texts the web administration serves beside its pages: one style sheet and one
 * script, each kept as a raw string literal so no file on disk is needed. The style sheet's class
 * names and attribute selectors (aria-invalid, aria-current, aria-pressed, data-label) match the
 * markup the page functions write, so renaming one side means renaming the other. The script reads
 * the data-live, data-follow and aria-invalid attributes of those same pages.
 */
#include "app/web/web_assets.h"

namespace velmora::web {

// The class names here are a contract with the page code. The .skip class moves text off screen
// until it takes focus. The state-* classes colour a printer's or job's state. Under 600 pixels, a
// table of class stack hides its header and turns each cell into a block, printing the cell's
// data-label attribute before it through ::before; this is why every td the pages write carries
// data-label. The custom properties at :root hold values that several rules share.
const char kStyleSheet[] = R"css(:root{--fg:#1b1f24;--muted:#57606a;--bg:#fff;--panel:#f4f6f8;
--line:#d0d7de;--accent:#0b5cad;--bad:#b3261e;--good:#1a7f37}
*{box-sizing:border-box}
body{margin:0;font:16px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--fg);
background:var(--bg)}
.skip{position:absolute;left:-999px}.skip:focus{left:8px;top:8px;background:#fff;padding:8px;
z-index:2}
.banner{display:flex;flex-wrap:wrap;align-items:center;gap:8px 16px;padding:8px 16px;
background:#0d2238;color:#fff}
.brand{font-weight:700;margin:0}
.banner nav{flex:1 1 auto}
.banner ul{list-style:none;display:flex;flex-wrap:wrap;gap:4px;margin:0;padding:0}
.banner a{color:#fff;text-decoration:none;padding:8px 10px;border-radius:6px;display:block}
.banner a[aria-current=page]{background:#24507d;font-weight:600}
.banner a:hover{text-decoration:underline}
.signout button{background:transparent;color:#fff;border:1px solid #8aa4c0}
main{max-width:72rem;margin:0 auto;padding:16px}
main:focus{outline:none}
h1{font-size:1.6rem;margin:8px 0 16px}h2{font-size:1.2rem;margin:24px 0 8px}
a{color:var(--accent)}
:focus-visible{outline:3px solid #f0a500;outline-offset:2px}
.panel{background:var(--panel);border:1px solid var(--line);border-radius:8px;padding:12px 16px;
margin:0 0 16px}
.panel h2,.panel h3{margin-top:0}
.table-wrap{overflow-x:auto;border:1px solid var(--line);border-radius:8px;margin:0 0 16px}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:8px 10px;border-bottom:1px solid var(--line);vertical-align:top}
th{background:var(--panel);font-weight:600}
tr:last-child td{border-bottom:0}
.field{margin:0 0 12px}
label{display:block;font-weight:600;margin:0 0 4px}
input[type=text],input[type=password],input[type=number],select{width:100%;max-width:32rem;
font:inherit;padding:8px;border:1px solid #8c959f;border-radius:6px}
input[aria-invalid=true]{border-color:var(--bad)}
.check label{display:inline;font-weight:400}
button{font:inherit;padding:8px 14px;border-radius:6px;border:1px solid var(--accent);
background:var(--accent);color:#fff;cursor:pointer}
button.secondary{background:#fff;color:var(--accent)}
button.danger{background:#fff;color:var(--bad);border-color:var(--bad)}
.actions{display:flex;flex-wrap:wrap;gap:8px;align-items:flex-end}
.actions form{margin:0}
.inline{display:flex;flex-wrap:wrap;gap:8px;align-items:flex-end}
.active-jobs{list-style:none;padding:0}.active-jobs li{display:flex;flex-wrap:wrap;gap:8px;align-items:center;padding:6px 0;border-bottom:1px solid var(--line)}
.inline .field{margin:0;flex:1 1 12rem}
.error{color:var(--bad);margin:4px 0 0;font-weight:600}
.notice{border-left:4px solid var(--good);background:#eef8f0;padding:8px 12px;margin:0 0 16px}
.alert{border-left:4px solid var(--bad);background:#fbeeee;padding:8px 12px;margin:0 0 16px}
.state-ok{color:var(--good);font-weight:600}.state-off{color:var(--muted);font-weight:600}
.state-bad{color:var(--bad);font-weight:600}.state-wait{color:#8a5a00;font-weight:600}
.job-message{display:block;font-size:.9em;color:var(--muted)}
a.danger-link{color:var(--bad);align-self:center}
dl.facts+.actions{margin:12px 0 16px}
.confirm{border:2px solid var(--bad)}
.supplies{list-style:none;padding:0}.supplies li{display:flex;flex-wrap:wrap;gap:8px;align-items:center}
.supplies meter{width:10rem;max-width:50%}
code,.mono{font-family:ui-monospace,Menlo,Consolas,monospace;overflow-wrap:anywhere}
pre.log{background:#0d1117;color:#e6edf3;padding:12px;border-radius:8px;overflow:auto;
max-height:70vh;font-size:13px;white-space:pre-wrap;word-break:break-word}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:6px 16px;margin:0}
dl.facts dt{font-weight:600}dl.facts dd{margin:0;min-width:0}
.signin{max-width:24rem;margin:32px auto}
fieldset{border:0;margin:0 0 12px;padding:0}legend{font-weight:600;margin:0 0 4px}
button.toggle[aria-pressed=true]{background:var(--accent);color:#fff}
.qr svg{display:block;max-width:100%;height:auto;border:1px solid var(--line)}
@media (max-width:600px){
main{padding:12px}
dl.facts{grid-template-columns:1fr}dl.facts dd{margin:0 0 8px}
.banner{padding:8px}
.banner nav{order:3;flex-basis:100%}
.signout{margin-left:auto}
table.stack thead{position:absolute;left:-9999px}
table.stack tr{display:block;border-bottom:1px solid var(--line);padding:6px 0}
table.stack td{display:block;border:0;padding:4px 10px}
table.stack td[data-label]::before{content:attr(data-label) ": ";font-weight:600}
}
)css";

// On load, the script focuses the first field marked aria-invalid, which is how a form sent back
// with an error shows its field. Then, every 1500 ms, each data-live element fetches its address.
// It skips a turn while its previous fetch is pending or the page is hidden. The period is written
// into the script; the header's kLiveRefreshMs holds the same number. Redirects are not followed,
// so a redirect counts as not ok and is ignored like any error, leaving the old content. The
// element is rewritten only when the text changed, and a data-follow element then scrolls to its
// end.
const char kScript[] =
    R"js(// Refreshes each element marked data-live from its address while the page is shown.
(function () {
  'use strict';
  // A form sent back with a mistake: the first field in error takes the focus.
  var wrong = document.querySelector('[aria-invalid="true"]');
  if (wrong) wrong.focus();
  var period = 1500;
  document.querySelectorAll('[data-live]').forEach(function (part) {
    var busy = false, last = null;
    setInterval(function () {
      if (busy || document.hidden) return;
      busy = true;
      fetch(part.getAttribute('data-live'), {credentials: 'same-origin', cache: 'no-store',
                                             redirect: 'manual'})
        .then(function (answer) {
          if (!answer.ok) throw new Error('status ' + answer.status);
          return answer.text();
        })
        .then(function (text) {
          if (text !== last) {
            last = text;
            part.innerHTML = text;
            if (part.hasAttribute('data-follow')) part.scrollTop = part.scrollHeight;
          }
        })
        .catch(function () {})
        .then(function () { busy = false; });
    }, period);
  });
})();
)js";

} // namespace velmora::web
