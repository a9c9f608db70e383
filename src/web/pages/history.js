// The dashboard's History panel: the trade ledger's profit figures ("getpnl") for
// the chosen pair and in total, the daily profit of the last 30 days as bars (days
// in the operator's zone, as the server counts them), the last 20 trades, and the
// CSV download ("getledger", in the ledger's own form or a tax tool's). Every value
// goes into the page as text, never as markup. Amounts come as the exact decimal
// texts the ledger keeps, with their asset's places, and are shown as they come: a
// number is made of them only for a bar's height and a colour.
(function () {
  "use strict";

  var REFRESH_MS = 60000;
  var SVG_NS = "http://www.w3.org/2000/svg";
  var chosen_pair = "";  // "" for the total, else "BTC/USDT"
  var last_reply = null;
  var dates_set = false;

  // An amount's text; "—" for one the server does not know (a sum past its range).
  function amount_text(value) {
    return typeof value === "string" && /^-?[0-9]+(\.[0-9]+)?$/.test(value) ? value : "\u2014";
  }

  // A percent with two decimals; "—" when it is not a number.
  function percent_text(value) {
    var n = Number(value);
    return typeof value === "string" && isFinite(n) ? n.toFixed(2) + " %" : "\u2014";
  }

  // For bars and colours only; 0 for what is not known.
  function number_of(value) {
    var n = Number(value);
    return typeof value === "string" && isFinite(n) ? n : 0;
  }

  function cell(row, text, header) {
    var c = document.createElement(header ? "th" : "td");
    c.textContent = text;
    row.appendChild(c);
    return c;
  }

  function colour(element, value) {
    if (value > 0) element.style.color = "#00aa00";
    else if (value < 0) element.style.color = "red";
  }

  function symbol_of(pair) {
    return String(pair).replace("/", "");
  }

  // The figures shown for the choice: the pair's, or the first total's.
  function chosen_figures(reply) {
    var list = chosen_pair ? reply.pairs : reply.totals;
    for (var i = 0; i < list.length; i++) {
      if (!chosen_pair || list[i].pair === chosen_pair) return list[i];
    }
    return null;
  }

  function fill_choice(reply) {
    var select = document.getElementById("history_pair");
    while (select.options.length > 1) select.remove(1);
    reply.pairs.forEach(function (f) {
      var option = document.createElement("option");
      option.value = f.pair;
      option.textContent = f.pair;
      select.appendChild(option);
    });
    select.value = chosen_pair;
    if (select.value !== chosen_pair) chosen_pair = "";
  }

  function figures_row(body, label, f) {
    var row = document.createElement("tr");
    cell(row, label + " (" + f.quote + ")");
    [f.today, f.last_7_days, f.last_30_days, f.all_time].forEach(function (span) {
      colour(cell(row, amount_text(span.profit)), number_of(span.profit));
    });
    body.appendChild(row);
  }

  function fill_figures(reply) {
    var body = document.querySelector("#history_figures tbody");
    body.textContent = "";
    if (chosen_pair) {
      var pair = chosen_figures(reply);
      if (pair) figures_row(body, pair.pair, pair);
    }
    reply.totals.forEach(function (f) { figures_row(body, "Total", f); });
    var shown = chosen_figures(reply);
    var fees = "";
    if (shown) {
      fees = "Fees, all time: " + amount_text(shown.all_time.fees) + " " + shown.quote;
      Object.keys(shown.all_time.fees_apart).forEach(function (asset) {
        fees += "; not valued: " + amount_text(shown.all_time.fees_apart[asset]) + " " + asset;
      });
    }
    document.getElementById("history_fees").textContent = fees;
  }

  function day_add(day_text, days) {
    var d = new Date(day_text + "T00:00:00Z");
    d.setUTCDate(d.getUTCDate() + days);
    return d.toISOString().slice(0, 10);
  }

  function fill_chart(reply) {
    var svg = document.getElementById("history_chart");
    svg.textContent = "";
    var f = chosen_figures(reply);
    var daily = f ? f.daily : [];
    var width = 300, height = 120, gap = 2;
    svg.setAttribute("viewBox", "0 0 " + width + " " + height);
    svg.setAttribute("preserveAspectRatio", "none");
    var top = 0;
    daily.forEach(function (v) { top = Math.max(top, Math.abs(number_of(v))); });
    var middle = height / 2;
    var bar_width = daily.length ? width / daily.length : width;
    daily.forEach(function (v, i) {
      var value = number_of(v);
      var h = top > 0 ? Math.abs(value) / top * (middle - 2) : 0;
      var rect = document.createElementNS(SVG_NS, "rect");
      rect.setAttribute("x", String(i * bar_width + gap / 2));
      rect.setAttribute("width", String(Math.max(bar_width - gap, 1)));
      rect.setAttribute("y", String(value >= 0 ? middle - h : middle));
      rect.setAttribute("height", String(Math.max(h, value === 0 ? 0 : 1)));
      rect.setAttribute("class", value >= 0 ? "up" : "down");
      rect.setAttribute("data-day", day_add(reply.today, i - (daily.length - 1)));
      var title = document.createElementNS(SVG_NS, "title");
      title.textContent = day_add(reply.today, i - (daily.length - 1)) + ": " + amount_text(v);
      rect.appendChild(title);
      svg.appendChild(rect);
    });
    var zero = document.createElementNS(SVG_NS, "line");
    zero.setAttribute("x1", "0");
    zero.setAttribute("x2", String(width));
    zero.setAttribute("y1", String(middle));
    zero.setAttribute("y2", String(middle));
    zero.setAttribute("class", "zero");
    svg.appendChild(zero);
    document.getElementById("history_chart_span").textContent = daily.length
        ? "Daily profit " + day_add(reply.today, 1 - daily.length) + " to " + reply.today + " (" + reply.time_zone + ")"
        : "";
  }

  function time_text(ms, zone) {
    try {
      return new Intl.DateTimeFormat("sv-SE", {
        timeZone: zone, year: "numeric", month: "2-digit", day: "2-digit",
        hour: "2-digit", minute: "2-digit", second: "2-digit"
      }).format(new Date(ms));
    } catch (error) {
      return new Date(ms).toISOString();
    }
  }

  function fill_trades(reply) {
    var body = document.querySelector("#history_trades tbody");
    body.textContent = "";
    reply.last.forEach(function (t) {
      var row = document.createElement("tr");
      cell(row, time_text(t.time, reply.time_zone));
      cell(row, t.pair);
      cell(row, t.side + (t.mode === "paper" ? " (paper)" : ""));
      cell(row, amount_text(t.quantity));
      cell(row, amount_text(t.price));
      cell(row, amount_text(t.fee) + " " + t.fee_asset);
      colour(cell(row, amount_text(t.profit) + " (" + percent_text(t.profit_pct) + ")"), number_of(t.profit));
      body.appendChild(row);
    });
  }

  function update_download() {
    var from = document.getElementById("history_from").value;
    var to = document.getElementById("history_to").value;
    var link = document.getElementById("history_download");
    var format = document.getElementById("history_format").value;
    var query = "values?c=getledger&from=" + encodeURIComponent(from) + "&to=" + encodeURIComponent(to);
    if (chosen_pair) query += "&pair=" + encodeURIComponent(symbol_of(chosen_pair));
    if (format !== "quolva") query += "&format=" + encodeURIComponent(format);
    link.setAttribute("href", query);
  }

  function render(reply) {
    last_reply = reply;
    document.getElementById("history_zone").textContent =
        "days in " + reply.time_zone + (reply.mode === "paper" ? ", paper trading" : "");
    if (!dates_set) {
      dates_set = true;
      document.getElementById("history_from").value = day_add(reply.today, -29);
      document.getElementById("history_to").value = reply.today;
    }
    fill_choice(reply);
    fill_figures(reply);
    fill_chart(reply);
    fill_trades(reply);
    update_download();
  }

  // One request at a time: the next is armed when the last has answered, so a slow
  // box never has them pile up.
  var next_load = null;
  function load() {
    window.clearTimeout(next_load);
    var query = "values?c=getpnl" + (chosen_pair ? "&pair=" + encodeURIComponent(symbol_of(chosen_pair)) : "");
    $.ajax({ url: query, method: "POST", data: "", dataType: "text" })
      .done(function (text) {
        try {
          render(JSON.parse(text));
          document.getElementById("history_error").textContent = "";
        } catch (error) {
          document.getElementById("history_error").textContent = "History: " + error.message;
        }
      })
      .fail(function (xhr) {
        document.getElementById("history_error").textContent = "History: request failed (" + xhr.status + ")";
      })
      .always(function () {
        window.clearTimeout(next_load);
        next_load = window.setTimeout(load, REFRESH_MS);
      });
  }

  $(function () {
    $("#history_pair").on("change", function () {
      chosen_pair = this.value;
      if (last_reply) render(last_reply);
      load();
    });
    $("#history_from, #history_to, #history_format").on("change", update_download);
    load();
  });
})();
