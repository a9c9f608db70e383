// The ledger's rows in the forms crypto tax tools import without editing: the
// "universal" form (one row per fill: what was sent, what was received, the fee)
// and the "trades" form (one trade per row: what was bought, what was sold). Both
// write the ledger's own exact texts, times in UTC. Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/ledger.h"

namespace quolva {

// The form named "quolva", "universal" or "trades" (getledger's "format"); nothing
// for another name.
std::optional<LedgerFormat> ledger_format(std::string_view name);
// The form's name, as ledger_format reads it.
std::string_view ledger_format_name(LedgerFormat format);

// A CSV field as RFC 4180 writes it: quoted when it holds a comma, a quote or a
// line end, a quote inside doubled.
std::string csv_field(std::string_view text);

// The form's header row, ending in CRLF.
std::string_view ledger_format_header(LedgerFormat format);

// The row in the universal or the trades form, ending in CRLF (not for kQuolva: its
// lines are the ledger's own).
//   universal: Date (UTC, YYYY-MM-DD HH:MM:SS), Sent Amount and Currency, Received
//     Amount and Currency as traded, Fee Amount and Currency counted on their own,
//     Label (empty: a trade), Description (the exchange's order id and ours).
//   trades: Type "Trade", Buy Amount and Currency and Sell Amount and Currency as
//     they reached or left the account (a fee in the bought asset taken off what
//     was bought, one in the sold asset added to what was sold), Fee and Fee
//     Currency, Exchange, Trade-ID (our client order id, unique per fill), Date.
std::string tax_tool_line(const LedgerRow& row, LedgerFormat format);

}  // namespace quolva
