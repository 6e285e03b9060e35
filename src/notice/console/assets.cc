/*
 * Holds the console's style sheet, its small script and its icon as string literals, so that
 * serving them reads no file. Each function returns a view of static storage, valid for the life
 * of the program. They meet the HTML of pages.cc by name alone: class names pick the style rules,
 * and the data-confirm attribute switches on the script's question, so a rename on one side must
 * be made on the other too.
 */
#include "notice/console/assets.h"

namespace notice::console {

// A ledger state's name is also its class name. A new state therefore needs a colour variable, a
// .badge rule and a .chart .bar rule here; without its own rule a badge falls back to the muted
// grey of .badge, and a bar has no fill.
std::string_view Style() {
  // The chart's layout leans on a few matching values. Its 220px height must hold the bars, whose
  // heights pages.cc writes inline, and the total above them. The stack is column-reverse, so the
  // first state written stands at the bottom. The .days row repeats the chart's 10px gap and 4px
  // side padding, which keeps each date under its column.
  return R"css(
:root {
  --ink: #1d2733; --muted: #5f6b7a; --line: #dde3ea; --bg: #f5f7fa; --panel: #fff;
  --accent: #1f6feb;
  --pending: #f2b84b; --sent: #5b9bd5; --delivered: #2e9e5b; --failed: #d64545;
  --blocked: #8e5cc4; --system_failed: #e07b29; --capped: #9aa5b1; --duplicate: #b6bfc8;
  --suppressed: #7b8794; --cancelled: #c4c9cf; --rejected: #a33b3b; --unfollowed: #6c7a89;
}
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 "Liberation Sans", Arial, sans-serif; color: var(--ink);
       background: var(--bg); }
header { background: #1d2733; color: #fff; padding: 0 24px; display: flex; align-items: center;
         gap: 24px; height: 48px; }
header strong { font-size: 16px; }
header nav a { color: #c9d4e0; text-decoration: none; margin-right: 16px; padding: 14px 0; }
header nav a.on, header nav a:hover { color: #fff; border-bottom: 2px solid #fff; }
main { padding: 20px 24px 40px; max-width: 1280px; }
h1 { font-size: 22px; margin: 4px 0 16px; }
h2 { font-size: 16px; margin: 28px 0 10px; }
section.panel > h2:first-child { margin-top: 2px; }
section.panel { background: var(--panel); border: 1px solid var(--line); border-radius: 6px;
                padding: 14px 16px; margin-bottom: 18px; }
table { border-collapse: collapse; width: 100%; background: var(--panel); }
th, td { text-align: left; padding: 6px 10px; border-bottom: 1px solid var(--line);
         vertical-align: top; }
th { color: var(--muted); font-weight: 600; font-size: 12px; text-transform: uppercase;
     letter-spacing: .03em; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.mono, .mono { font-family: "Liberation Mono", monospace; font-size: 12.5px;
                 overflow-wrap: anywhere; }
a { color: var(--accent); }
.muted { color: var(--muted); }
.badge { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 12px;
         margin: 1px 4px 1px 0; color: #fff; background: var(--muted); white-space: nowrap; }
.badge.pending { background: var(--pending); color: #3d2c00; }
.badge.sent { background: var(--sent); }
.badge.delivered { background: var(--delivered); }
.badge.failed { background: var(--failed); }
.badge.blocked { background: var(--blocked); }
.badge.system_failed { background: var(--system_failed); }
.badge.capped { background: var(--capped); }
.badge.duplicate { background: var(--duplicate); color: #222; }
.badge.suppressed { background: var(--suppressed); }
.badge.cancelled { background: var(--cancelled); color: #222; }
.badge.rejected { background: var(--rejected); }
.badge.unfollowed { background: var(--unfollowed); }
.badge.never-sent { background: var(--failed); }
.chart { display: flex; align-items: flex-end; gap: 10px; height: 220px; padding: 8px 4px 0;
         border-bottom: 1px solid var(--line); }
.chart .day { flex: 1; display: flex; flex-direction: column; align-items: stretch;
              height: 100%; justify-content: flex-end; position: relative; }
.chart .stack { display: flex; flex-direction: column-reverse; }
.chart .bar { min-height: 0; }
.chart .bar.pending { background: var(--pending); }
.chart .bar.sent { background: var(--sent); }
.chart .bar.delivered { background: var(--delivered); }
.chart .bar.failed { background: var(--failed); }
.chart .bar.blocked { background: var(--blocked); }
.chart .bar.system_failed { background: var(--system_failed); }
.chart .bar.capped { background: var(--capped); }
.chart .bar.duplicate { background: var(--duplicate); }
.chart .bar.suppressed { background: var(--suppressed); }
.chart .bar.cancelled { background: var(--cancelled); }
.chart .bar.rejected { background: var(--rejected); }
.chart .bar.unfollowed { background: var(--unfollowed); }
.chart .total { text-align: center; font-size: 11px; color: var(--muted); }
.days { display: flex; gap: 10px; padding: 4px 4px 0; }
.days span { flex: 1; text-align: center; font-size: 11px; color: var(--muted); }
.legend { margin-top: 10px; }
dl.facts { display: grid; grid-template-columns: 170px 1fr; gap: 6px 16px; margin: 0; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; }
pre { background: #f0f3f6; padding: 10px; border-radius: 4px; overflow: auto; max-height: 420px;
      font: 12.5px/1.4 "Liberation Mono", monospace; white-space: pre-wrap;
      overflow-wrap: anywhere; }
form.filters { display: flex; gap: 12px; align-items: end; margin-bottom: 14px; }
form.filters label { display: flex; flex-direction: column; font-size: 12px; color: var(--muted); }
select, button { font: inherit; padding: 4px 8px; }
button.danger { background: var(--failed); color: #fff; border: 0; border-radius: 4px;
                padding: 6px 14px; cursor: pointer; }
.note { padding: 10px 14px; border-radius: 4px; background: #e8f3ea; border: 1px solid #b9dcc2;
        margin-bottom: 14px; }
.note.error { background: #fbeaea; border-color: #eab5b5; }
dd.paused { color: var(--failed); }
.pages a, .pages span { margin-right: 10px; }
.cycles a, .cycles strong { margin-right: 12px; }
)css";
}

// Asks before a form marked data-confirm is sent (the Cancel button), and marks the page as
// scripted.
std::string_view Script() {
  // Submit events bubble, so one listener on the document serves every form, and the markup needs
  // no inline handler, which the console's Content-Security-Policy would block. A form without
  // data-confirm, such as the filters, goes through unasked; declining the question calls
  // preventDefault, and nothing is sent. The data-script attribute is set as soon as the script
  // runs, before any form is submitted.
  return R"js(
"use strict";
document.documentElement.setAttribute("data-script", "ready");
document.addEventListener("submit", function (event) {
  var form = event.target;
  var question = form.getAttribute("data-confirm");
  if (question && !window.confirm(question)) event.preventDefault();
});
)js";
}

// The adjacent literals join into one string, with no line breaks between the elements. The three
// bars share a baseline at y = 13 (9 + 4, 5 + 8 and 7 + 6), and their fills repeat the style
// sheet's sent, delivered and failed colours; the icon cannot use those variables, so a changed
// colour has to be changed here as well.
std::string_view Icon() {
  return R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">)svg"
         R"svg(<rect width="16" height="16" rx="3" fill="#1d2733"/>)svg"
         R"svg(<rect x="3" y="9" width="2" height="4" fill="#5b9bd5"/>)svg"
         R"svg(<rect x="7" y="5" width="2" height="8" fill="#2e9e5b"/>)svg"
         R"svg(<rect x="11" y="7" width="2" height="6" fill="#d64545"/></svg>)svg";
}

}  // namespace notice::console
