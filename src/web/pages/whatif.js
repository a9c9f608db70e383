// The dashboard's What-if panel: the chosen pair's last 1, 6 or 24 hours replayed at
// other settings (each a value, or FROM:TO:STEP for a small grid) by a replay the
// daemon runs beside trading ("whatif"; a new run ends the one before), its progress
// while it runs ("getwhatif"), and then the daemon's own figures beside the simulated
// ones: orders and net profit after fees, the best points of a grid, and the simulated
// orders on the chart in a colour of their own. Every value goes into the page as
// text, never as markup; amounts come as the exact decimal texts the replay counts.
(function () {
  "use strict";

  var POLL_MS = 400;
  var SVG_NS = "http://www.w3.org/2000/svg";
  var SIMULATED_COLOUR = "#7b3fbf";
  var SETTINGS = [
    { key: "profit", label: "Least profit %" },
    { key: "noise", label: "Noise %" },
    { key: "amountbuy", label: "Buy share %" },
    { key: "amountsell", label: "Sell share %" }
  ];
  var poll_timer = null;
  var shown_id = -1;     // the run whose result is shown
  var simulated = null;  // { symbol, orders: [[time, side, price], ...] } drawn on the chart

  function element(name, attributes, parent, text) {
    var e = document.createElement(name);
    Object.keys(attributes || {}).forEach(function (key) { e.setAttribute(key, attributes[key]); });
    if (text !== undefined) e.textContent = text;
    if (parent) parent.appendChild(e);
    return e;
  }

  function build_panel(box) {
    var bar = element("div", { "class": "whatif-bar" }, box);
    element("span", { "class": "label label-primary" }, bar, "What if");
    var hours = element("select", { id: "whatif_hours", "aria-label": "Hours replayed" }, bar);
    [1, 6, 24].forEach(function (h) { element("option", { value: String(h) }, hours, "last " + h + " h"); });
    SETTINGS.forEach(function (s) {
      var field = element("label", { "class": "whatif-field" }, bar, s.label + " ");
      element("input", {
        id: "whatif_" + s.key, type: "text", placeholder: "own", size: "9",
        title: "A value, or FROM:TO:STEP for a grid (at most 50 points in all); empty: the pair's own"
      }, field);
    });
    element("button", { type: "button", id: "whatif_run", "class": "btn btn-xs btn-primary" }, bar, "Replay");
    element("div", { id: "whatif_status", "class": "whatif-note", role: "status", "aria-live": "polite" }, box);
    var progress = element("div", { "class": "progress whatif-progress" }, box);
    element("div", { id: "whatif_progress", "class": "progress-bar", role: "progressbar" }, progress);
    element("table", { id: "whatif_figures", "class": "whatif-figures" }, box);
    element("table", { id: "whatif_points", "class": "whatif-figures" }, box);
    document.getElementById("whatif_run").addEventListener("click", run);
  }

  function query_of() {
    var query = "?c=whatif&p=" + window.pair_index + "&hours=" + document.getElementById("whatif_hours").value;
    SETTINGS.forEach(function (s) {
      var value = document.getElementById("whatif_" + s.key).value.trim();
      if (value !== "") query += "&" + s.key + "=" + encodeURIComponent(value);
    });
    return query;
  }

  function run() {
    window.post("values" + query_of(), function (status, text) { take(status, text); });
  }

  function poll() {
    poll_timer = null;
    window.post("values?c=getwhatif", function (status, text) { take(status, text); });
  }

  function take(status, text) {
    if (status !== 200 || text === "") {
      show_status("What if: the daemon did not answer (" + status + ")");
      return;
    }
    var reply;
    try {
      reply = JSON.parse(text);
    } catch (error) {
      show_status("What if: " + error.message);
      return;
    }
    show(reply);
    if (reply.state === "running" && poll_timer === null) poll_timer = window.setTimeout(poll, POLL_MS);
  }

  function show_status(text) {
    document.getElementById("whatif_status").textContent = text;
  }

  function show_progress(done, total, running) {
    var bar = document.getElementById("whatif_progress");
    var share = total > 0 ? Math.round(done / total * 100) : (running ? 0 : 100);
    bar.style.width = share + "%";
    bar.textContent = total > 0 ? done + " of " + total : "";
    bar.setAttribute("aria-valuenow", String(share));
  }

  function span_text(reply) {
    return reply.pair + ", the last " + reply.hours + (reply.hours === 1 ? " hour" : " hours");
  }

  function show(reply) {
    var cancelled = reply.ended_previous ? " (the run before it was cancelled)" : "";
    if (reply.state === "refused") {
      show_status("What if refused: " + reply.error);
      return;
    }
    if (reply.state === "idle") return;
    if (reply.state === "running") {
      show_status("Replaying " + span_text(reply) + ": " + reply.done + " of " + (reply.total || "?") + " points" +
                  cancelled);
      show_progress(reply.done, reply.total, true);
      return;
    }
    show_progress(reply.done, reply.total, false);
    if (reply.state === "failed") {
      show_status("What if of " + span_text(reply) + " failed: " + reply.error + cancelled);
      return;
    }
    show_status("What if of " + span_text(reply) + ", " + reply.result.events + " events: orders are simulated, " +
                "not sent" + cancelled);
    if (reply.id !== shown_id) {
      shown_id = reply.id;
      show_result(reply.result);
    }
  }

  function row(table, cells, header) {
    var tr = element("tr", {}, table);
    cells.forEach(function (text) { element(header ? "th" : "td", {}, tr, String(text)); });
    return tr;
  }

  function settings_text(p) {
    return p.profit + " % / " + p.noise + " % / " + p.amountbuy + " % / " + p.amountsell + " %";
  }

  function show_result(result) {
    var figures = document.getElementById("whatif_figures");
    var points = document.getElementById("whatif_points");
    while (figures.firstChild) figures.removeChild(figures.firstChild);
    while (points.firstChild) points.removeChild(points.firstChild);
    var best = result.points[result.best[0]];
    row(figures, ["", "settings (profit / noise / buy / sell)", "orders", "net profit"], true);
    row(figures, ["real", settings_text(result.own), result.real.orders, result.real.net + " " + result.quote])
      .className = "whatif-real";
    if (best) {
      row(figures, [result.points.length > 1 ? "simulated, best" : "simulated", settings_text(best), best.orders,
                    best.net + " " + result.quote]).className = "whatif-simulated";
    }
    if (result.points.length > 1) {
      row(points, ["best points of " + result.points.length, "profit %", "noise %", "buy %", "sell %", "orders",
                   "net profit"], true);
      result.best.forEach(function (i, place) {
        var p = result.points[i];
        row(points, [place + 1, p.profit, p.noise, p.amountbuy, p.amountsell, p.orders, p.net + " " + result.quote]);
      });
    }
    simulated = { symbol: result.symbol, orders: result.orders };
    if (window.draw_chart) window.draw_chart();
  }

  // The chart's hook: the simulated orders of the chosen pair in the chart's span (its
  // last point stands for a whole second or minute), as circles.
  window.quolva_chart_extra = function (svg, x, y, first, last, left, right) {
    if (!simulated || !window.last_vars || window.last_vars.CURR !== simulated.symbol) return;
    simulated.orders.forEach(function (order) {
      if (order[0] < first || order[0] > last + 60000 || !(order[2] > 0)) return;
      var marker = document.createElementNS(SVG_NS, "circle");
      marker.setAttribute("cx", Math.min(Math.max(x(order[0]), left + 6), right - 6).toFixed(1));
      marker.setAttribute("cy", y(Number(order[2])).toFixed(1));
      marker.setAttribute("r", "5");
      marker.setAttribute("fill", SIMULATED_COLOUR);
      marker.setAttribute("stroke", "#333333");
      marker.setAttribute("class", "whatif-marker whatif-" + (order[1] === 1 ? "buy" : "sell"));
      var title = document.createElementNS(SVG_NS, "title");
      title.textContent = "Simulated " + (order[1] === 1 ? "buy" : "sell") + " at " + order[2];
      marker.appendChild(title);
      svg.appendChild(marker);
    });
  };

  var box = document.getElementById("whatif_box");
  if (box) {
    build_panel(box);
    poll();  // a run started from another page shows here too
  }
})();
