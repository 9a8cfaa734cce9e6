/*
 * Holds the page's stylesheet and scripts as constants and builds its optional font link. The
 * scripts take their settings from attributes in the page, `data-generated` for the age and
 * `data-jiv-reload` for the interval, so their text stays the same for every page. Both run once,
 * at the moment the parser reaches them: the age script has to stand after the `.age` element, and
 * the reload script after the controls it tracks and after the code that installs their click
 * handlers. The font link is separate from the stylesheet, whose font stacks end in local
 * families.
 */
#include "board/rundown/page_assets.h"

#ifndef JIV_RUNDOWN_FONT_BASE
// Used when the build defines no font service; `font_link` turns the empty base into no link at
// all.
#define JIV_RUNDOWN_FONT_BASE ""
#endif

namespace jiv::rundown {

// The view points at a string literal, so it stays valid for the whole run.
std::string_view font_base() { return JIV_RUNDOWN_FONT_BASE; }

std::string font_link(std::string_view base) {
  if (base.size() <= 8 || base.substr(0, 8) != "https://") return {};
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The address sits inside an HTML attribute, hence `&amp;` between its parameters. The three
  // families are the ones that open the stylesheet's `--disp`, `--mono` and `--body` stacks; a
  // family renamed in one place has to be renamed in the other.
  return "<link rel=\"stylesheet\" href=\"" + std::string(base) +
         "/css2?family=Fraunces:wght@500;700&amp;family=JetBrains+Mono:wght@400;600&amp;family=Public+Sans:wght@400;600"
         "&amp;display=swap\">";
}

// Colours are custom properties, and the dark set is written twice: once for a dark system unless
// `data-theme` is "light", once for `data-theme="dark"`. A dark colour must be changed in both.
// Bar segments, legend dots and chips share the `s-` classes, so a new status needs a `--c-`
// colour in all three palettes and an `s-` rule. The -22px margin of `.tscroll` cancels the card's
// side padding so that tables scroll edge to edge. Sticky `th` cells need their background, or
// rows would show through them.
const std::string_view kStylesheet = R"CSS(
:root{--ground:#F4F6F4;--surface:#FCFDFC;--surface-2:#EDF0EE;--ink:#191E1B;--ink-mut:#5B6661;--rule:#D7DCD8;--rule-2:#C3CAC5;--brass:#8A6A2F;--brass-soft:#B99A5E;--c-done:#3F7A52;--c-in_review:#3A6B8F;--c-in_progress:#A87318;--c-ready:#2E7D74;--c-design:#6B5896;--c-blocked:#A4483C;--c-idea:#93A09A;--c-deferred:#BAC3BE;--c-superseded:#D2D8D4;--ok:#3F7A52;--bad:#A4483C;--shadow:0 1px 2px rgba(25,30,27,.05),0 8px 24px -14px rgba(25,30,27,.22);--mono:"JetBrains Mono",ui-monospace,SFMono-Regular,Menlo,monospace;--body:"Public Sans",system-ui,-apple-system,Segoe UI,sans-serif;--disp:"Fraunces","Iowan Old Style",Georgia,serif}
@media (prefers-color-scheme:dark){:root:not([data-theme="light"]){--ground:#14181A;--surface:#1B2023;--surface-2:#232A2D;--ink:#E3E8E4;--ink-mut:#8B9993;--rule:#2B3337;--rule-2:#3A4448;--brass:#C99B45;--brass-soft:#8C6E31;--c-done:#6DBF87;--c-in_review:#7FB4DC;--c-in_progress:#DCAB4A;--c-ready:#5FBDB1;--c-design:#A996D6;--c-blocked:#E08878;--c-idea:#6B7873;--c-deferred:#404B47;--c-superseded:#2F3835;--ok:#6DBF87;--bad:#E08878;--shadow:0 1px 2px rgba(0,0,0,.4),0 8px 24px -14px rgba(0,0,0,.7)}}
:root[data-theme="dark"]{--ground:#14181A;--surface:#1B2023;--surface-2:#232A2D;--ink:#E3E8E4;--ink-mut:#8B9993;--rule:#2B3337;--rule-2:#3A4448;--brass:#C99B45;--brass-soft:#8C6E31;--c-done:#6DBF87;--c-in_review:#7FB4DC;--c-in_progress:#DCAB4A;--c-ready:#5FBDB1;--c-design:#A996D6;--c-blocked:#E08878;--c-idea:#6B7873;--c-deferred:#404B47;--c-superseded:#2F3835;--ok:#6DBF87;--bad:#E08878;--shadow:0 1px 2px rgba(0,0,0,.4),0 8px 24px -14px rgba(0,0,0,.7)}
*{box-sizing:border-box}
body{background:var(--ground);color:var(--ink);font-family:var(--body);line-height:1.5;-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale;padding:clamp(20px,4vw,52px) clamp(16px,4vw,40px) 72px}
.wrap{max-width:1120px;margin:0 auto;display:flex;flex-direction:column;gap:34px}
a{color:var(--brass)}
:focus-visible{outline:2px solid var(--brass);outline-offset:2px;border-radius:3px}
.masthead{display:flex;flex-direction:column;gap:10px;border-bottom:2px solid var(--ink);padding-bottom:18px}
.eyebrow{font-family:var(--mono);font-size:11px;letter-spacing:.14em;text-transform:uppercase;color:var(--ink-mut)}
h1{font-family:var(--disp);font-weight:700;font-size:clamp(34px,5.6vw,58px);line-height:1.02;margin:0;letter-spacing:-.015em;text-wrap:balance}
.dek{margin:0;max-width:64ch;color:var(--ink-mut);font-size:15.5px}
.verdict{display:flex;flex-wrap:wrap;align-items:center;gap:18px 26px;padding:16px 20px;background:var(--surface);border:1px solid var(--rule);border-left:4px solid var(--ok);border-radius:2px;box-shadow:var(--shadow)}
.verdict.bad{border-left-color:var(--bad)}
.verdict.bad .mark{color:var(--bad)}
.verdict.empty{border-left-color:var(--rule-2)}
.vmain{display:flex;align-items:baseline;gap:10px;font-family:var(--disp);font-size:19px;font-weight:500}
.vmain .mark{color:var(--ok);font-family:var(--mono);font-weight:600}
.facts{display:flex;gap:22px;margin-left:auto;flex-wrap:wrap}
.fact{display:flex;flex-direction:column}
.fv{font-family:var(--mono);font-size:19px;font-weight:600;font-variant-numeric:tabular-nums}
.fact.bad .fv{color:var(--bad)}
.fl{font-size:10.5px;letter-spacing:.1em;text-transform:uppercase;color:var(--ink-mut)}
.readers{font-family:var(--mono);font-size:11.5px;color:var(--ink-mut);width:100%;border-top:1px dashed var(--rule);padding-top:10px}
.vnote{margin:0;width:100%;font-size:12.5px;color:var(--ink-mut)}
.sect{font-family:var(--mono);font-size:11px;letter-spacing:.16em;text-transform:uppercase;color:var(--ink-mut);display:flex;align-items:center;gap:12px;margin:0;font-weight:400}
.sect::after{content:"";flex:1;height:1px;background:var(--rule)}
.team,.role{background:var(--surface);border:1px solid var(--rule);border-radius:2px;padding:20px 22px 6px;display:flex;flex-direction:column;gap:13px;box-shadow:var(--shadow)}
.team.root{border-top:3px solid var(--brass)}
.ch{display:flex;justify-content:space-between;align-items:center;gap:14px;flex-wrap:wrap}
.ch-l{display:flex;align-items:center;gap:11px}
.ch h2{font-family:var(--mono);font-size:20px;font-weight:600;letter-spacing:-.01em;margin:0}
.ch-r{display:flex;align-items:center;gap:7px}
.rung{font-family:var(--mono);font-size:10.5px;font-weight:600;letter-spacing:.08em;color:var(--brass);border:1px solid var(--brass-soft);border-radius:2px;padding:2px 6px}
.status-dot{width:8px;height:8px;border-radius:50%;background:var(--ok);display:inline-block}
.status-dot.other{background:var(--c-in_progress)}
.tag{font-family:var(--mono);font-size:10.5px;letter-spacing:.06em;padding:3px 8px;border-radius:2px;background:var(--surface-2);color:var(--ink-mut);border:1px solid var(--rule)}
.tag-ok{color:var(--ok);border-color:color-mix(in srgb,var(--ok) 40%,transparent)}
.tag-bad{color:var(--bad);border-color:var(--bad)}
.tag-warn{color:var(--c-in_progress);border-color:color-mix(in srgb,var(--c-in_progress) 45%,transparent)}
.holder{margin:0;font-size:13.5px;color:var(--ink-mut)}
.holder b{color:var(--ink);font-family:var(--mono);font-size:13px;font-weight:600}
.stats{display:flex;gap:20px;font-size:12.5px;color:var(--ink-mut)}
.stats b{font-family:var(--mono);font-size:15px;color:var(--ink);font-variant-numeric:tabular-nums}
.bar{display:flex;height:9px;border-radius:1px;overflow:hidden;background:var(--surface-2);gap:1px}
.seg{display:block;min-width:2px}
.legend{list-style:none;margin:0;padding:0;display:flex;flex-wrap:wrap;gap:5px 15px}
.legend li{display:flex;align-items:baseline;gap:5px;font-size:11.5px;color:var(--ink-mut)}
.dot{width:7px;height:7px;border-radius:50%;display:inline-block;position:relative;top:-1px}
.lg-n{font-family:var(--mono);font-weight:600;color:var(--ink);font-variant-numeric:tabular-nums}
.s-done{background:var(--c-done)}.s-in_review{background:var(--c-in_review)}.s-in_progress{background:var(--c-in_progress)}.s-ready{background:var(--c-ready)}.s-design{background:var(--c-design)}.s-blocked{background:var(--c-blocked)}.s-idea{background:var(--c-idea)}.s-deferred{background:var(--c-deferred)}.s-superseded{background:var(--c-superseded)}
.tscroll{overflow-x:auto;overflow-y:auto;margin:0 -22px;padding:0 22px;max-height:340px}
table{width:100%;border-collapse:collapse;font-size:12.5px}
caption{text-align:left;font-family:var(--mono);font-size:10.5px;letter-spacing:.12em;text-transform:uppercase;color:var(--ink-mut);padding:8px 0 6px}
th{text-align:left;font-family:var(--mono);font-size:10px;letter-spacing:.1em;text-transform:uppercase;color:var(--ink-mut);font-weight:400;border-bottom:1px solid var(--rule-2);padding:5px 9px 5px 0;position:sticky;top:0;background:var(--surface)}
td{padding:6px 9px 6px 0;border-bottom:1px solid var(--rule);vertical-align:baseline;overflow-wrap:anywhere}
tr:last-child td{border-bottom:none}
td.id{font-family:var(--mono);font-weight:600;white-space:nowrap}
td.slug{color:var(--ink-mut);min-width:22ch}
.num{text-align:right;font-family:var(--mono);font-variant-numeric:tabular-nums;white-space:nowrap}
.chip{font-family:var(--mono);font-size:10px;letter-spacing:.04em;padding:2px 7px;border-radius:9px;white-space:nowrap;color:#fff}
.chip.s-idea,.chip.s-deferred,.chip.s-superseded{color:var(--ground)}
.pr{font-weight:600;text-decoration:none;border-bottom:1px solid var(--brass-soft)}
.pr.none{color:var(--rule-2);border-bottom:none}
.sess.zero{color:var(--rule-2)}
.grid{display:grid;gap:20px;grid-template-columns:repeat(auto-fit,minmax(min(430px,100%),1fr))}
footer{font-family:var(--mono);font-size:11px;color:var(--ink-mut);border-top:1px solid var(--rule);padding-top:14px;display:flex;justify-content:space-between;flex-wrap:wrap;gap:14px}
@media (max-width:900px){.grid{grid-template-columns:1fr}.tscroll{margin:0 -18px;padding:0 18px}}
.needs{margin-top:8px;padding:8px 10px;border:1px solid #d8d2c4;border-radius:8px}
.needs h3{margin:0 0 4px;font:600 12px/1.4 'Public Sans',sans-serif;text-transform:uppercase;letter-spacing:.04em}
.needs ul{margin:0;padding-left:16px}
.needs li{margin:2px 0}
.needs li.nr{color:#8a5a00}
.worker-row td,.former-row td{padding-left:2rem}
.worker summary{cursor:pointer;white-space:normal}
.worker p{margin:.6rem 0;overflow-wrap:anywhere}
.worker meter{width:8rem}
.former-row{color:var(--ink-mut)}
)CSS";

// A time that `Date.parse` cannot read, the empty one included, leaves the element as it was.
// Minutes are rounded down and a time in the future counts as 0: 59 minutes gives "59 min ago", 90
// gives floor(90/60) = "1 h ago", and a day is still counted in hours. The text is computed once
// per load, so it does not advance while the page stays open. Writing through `textContent` keeps
// the result from being parsed as markup.
const std::string_view kAgeScript = R"JS(
(function(){var el=document.querySelector('.age');if(!el)return;var t=Date.parse(el.getAttribute('data-generated'));if(isNaN(t))return;var m=Math.floor((Date.now()-t)/60000);if(m<0)m=0;el.textContent=m<60?m+' min ago':Math.floor(m/60)+' h ago';})();
)JS";

// Each control's key is its own id, or the nearest ancestor's, plus its data attributes and a
// running number: two equal chips in #filters become `filters|{"chip":"x"}#1` and `#2`. `initial`
// is taken before the saved values are restored, so a restored change still differs from it and is
// saved again at the next reload. Saved state is removed as it is read. Inputs get their value and
// then input and change events; toggles are clicked, so the page's own handlers run. A failing
// sessionStorage loses the state but does not stop the reload.
const std::string_view kPageReloadScript = R"JS(
(function(){
var me=document.currentScript;var secs=Number(me?me.getAttribute('data-jiv-reload'):NaN);
if(!(secs>0))return;
var KEY='jiv-page-reload:'+location.pathname;
var SEL='input[id],select[id],[aria-pressed],[aria-expanded]';
function tracked(){return Array.prototype.slice.call(document.querySelectorAll(SEL));}
function field(el){return el.tagName==='INPUT'||el.tagName==='SELECT';}
function value(el){if(field(el))return el.value;return el.hasAttribute('aria-pressed')?el.getAttribute('aria-pressed'):el.getAttribute('aria-expanded');}
function keys(list){var seen={};return list.map(function(el){var host=el.id?el:(el.parentElement?el.parentElement.closest('[id]'):null);var data={};for(var k in el.dataset)data[k]=el.dataset[k];var base=(host?host.id:'')+'|'+JSON.stringify(data);seen[base]=(seen[base]||0)+1;return base+'#'+seen[base];});}
var els=tracked(),ks=keys(els),initial={};
els.forEach(function(el,i){initial[ks[i]]=value(el);});
var saved=null;
try{var raw=sessionStorage.getItem(KEY);sessionStorage.removeItem(KEY);saved=raw===null?null:JSON.parse(raw);}catch(e){saved=null;}
if(saved&&typeof saved==='object'&&saved.values&&typeof saved.values==='object'){
els.forEach(function(el,i){var k=ks[i];if(!Object.prototype.hasOwnProperty.call(saved.values,k))return;var v=saved.values[k];if(value(el)===v)return;
if(field(el)){el.value=v;el.dispatchEvent(new Event('input',{bubbles:true}));el.dispatchEvent(new Event('change',{bubbles:true}));}else{el.click();}});
window.scrollTo(0,Number(saved.y)||0);}
var touched=-Infinity;
['keydown','pointerdown','wheel','touchstart'].forEach(function(t){window.addEventListener(t,function(){touched=Date.now();},{capture:true,passive:true});});
setInterval(function(){
if(document.hidden)return;
if(Date.now()-touched<secs*1000)return;
var sel=window.getSelection?window.getSelection():null;if(sel&&String(sel)!=='')return;
var now=tracked(),nk=keys(now),values={};
now.forEach(function(el,i){var v=value(el);if(initial[nk[i]]!==v)values[nk[i]]=v;});
try{sessionStorage.setItem(KEY,JSON.stringify({y:window.scrollY,values:values}));}catch(e){}
location.reload();
},secs*1000);
})();
)JS";

}  // namespace jiv::rundown
