#!/usr/bin/env python3
"""10,000 random fills through the ledger against Python's decimal module.

Makes fills of every kind the exchange sends (one to four trades; fees in the base,
the quote or BNB, now and then two fee assets in one order; prices from 0.00000123 to
98765.43; quantities up to 10^10 units of a cheap asset; the symbols' places as the
exchange states them), drives them through the ledger with ledger_fill_driver, and
checks every figure of every row it wrote, and every pair's all-time figures, against
the same rules worked out here in decimal from the same texts.

    ledger_property.py DRIVER [--fills N] [--seed S]
"""
import argparse
import csv
import decimal
import os
import random
import subprocess
import sys
import tempfile
from decimal import Decimal

decimal.getcontext().prec = 80  # exact for every product and quotient of two amounts
HALF_EVEN = decimal.ROUND_HALF_EVEN
PCT_PLACES = 4
MAX = Decimal("92233720368.54775807")  # the largest amount the ledger holds


def q(value, places):
    """Rounded half to even to `places` decimals; zero without a sign."""
    out = value.quantize(Decimal(1).scaleb(-places), rounding=HALF_EVEN)
    return abs(out) if out == 0 else out


def places_of(value):
    return max(0, -value.as_tuple().exponent)


def padded(value, places):
    """At least `places` decimals, never rounded."""
    return value.quantize(Decimal(1).scaleb(-max(places, places_of(value))))


def text(value):
    return format(value, "f")


def amount(rnd, low, high, places):
    """A decimal text between low and high with exactly `places` decimals."""
    step = Decimal(1).scaleb(-places)
    n = rnd.randint(int(Decimal(low) / step), int(Decimal(high) / step))
    return text(Decimal(n) * step)


# Kinds of symbols: (base, quote, places (base, quote, price, base fee, quote fee),
# price range and places, quantity range and places).
SYMBOLS = [
    ("PEPE", "USDT", (2, 8, 8, 2, 8), ("0.00000123", "0.00009999", 8), ("1000", "10000000000", 2)),
    ("SHIB", "USDT", (0, 8, 8, 0, 8), ("0.00000500", "0.00005000", 8), ("100000", "9000000000", 0)),
    ("ETH", "BTC", (8, 8, 6, 8, 8), ("0.030000", "0.090000", 6), ("0.001", "50", 4)),
    ("DOGE", "USDT", (8, 8, 5, 8, 8), ("0.05000", "0.50000", 5), ("10", "1000000", 1)),
    ("BTC", "USDT", (8, 8, 2, 8, 8), ("10000.00", "98765.43", 2), ("0.00001", "5", 5)),
    ("BNB", "USDT", (8, 8, 1, 8, 8), ("200.0", "700.0", 1), ("0.001", "100", 3)),
]


def make_fill(rnd, symbol, side, time_ms):
    base, quote, places, (p_low, p_high, p_places), (q_low, q_high, q_places) = symbol
    trades = []
    main_fee = rnd.choice(["base_or_quote", "base_or_quote", "BNB"])
    for k in range(rnd.randint(1, 4)):
        price = amount(rnd, p_low, p_high, p_places)
        qty = amount(rnd, q_low, q_high, q_places)
        received = base if side == "BUY" else quote
        asset = received if main_fee == "base_or_quote" else "BNB"
        if k > 0 and rnd.random() < 0.1:  # BNB ran out part-way: another asset pays
            asset = rnd.choice([base, quote])
        if asset == base:
            fee = text(padded((Decimal(qty) * Decimal("0.001")).quantize(Decimal("1e-8"), rounding=decimal.ROUND_DOWN), 0))
        elif asset == quote:
            fee = text((Decimal(qty) * Decimal(price) * Decimal("0.001")).quantize(Decimal("1e-8"), rounding=decimal.ROUND_DOWN))
        else:
            fee = amount(rnd, "0.00000001", "0.05", 8)
        trades.append((price, qty, fee, asset))
    bnb = rnd.choice(["0", amount(rnd, "200", "700", rnd.randint(0, 8))])
    reference = rnd.choice(["0", amount(rnd, p_low, p_high, p_places)])
    return {"side": side, "base": base, "quote": quote, "places": places, "time": time_ms, "bnb": bnb,
            "reference": reference, "trades": trades}


def expected_row(fill, reference):
    """The row's figures by the ledger's rules, as texts; and the row's price."""
    base, quote = fill["base"], fill["quote"]
    base_places, quote_places, price_places, base_fee_places, quote_fee_places = fill["places"]
    trades = [(Decimal(p), Decimal(qty), Decimal(c), a) for p, qty, c, a in fill["trades"]]
    quantity = sum((t[1] for t in trades), Decimal(0))
    products = sum((t[0] * t[1] for t in trades), Decimal(0))
    quote_amount = q(products, quote_places)
    price = q(products / quantity, price_places) if quantity > 0 else q(Decimal(0), price_places)
    fee_asset = trades[0][3]
    fee_places = base_fee_places if fee_asset == base else quote_fee_places if fee_asset == quote else 8
    fee = sum((t[2] for t in trades if t[3] == fee_asset), Decimal(0))
    quote_fees = sum((t[2] for t in trades if t[3] != fee_asset and t[3] == quote), Decimal(0))
    base_fees = sum((t[2] * t[0] for t in trades if t[3] != fee_asset and t[3] == base), Decimal(0))
    fee = padded(fee, fee_places)
    others = Decimal(0)
    if fee_asset == quote:
        others = quote_fees + q(base_fees, fee_places)
    elif fee_asset == base and price > 0:
        others = q(quote_fees / price, fee_places)
    if others > 0:
        fee = fee + others
    bnb = Decimal(fill["bnb"])
    if fee == 0:
        fee_in_quote = q(Decimal(0), quote_places)
    elif fee_asset == quote:
        fee_in_quote = fee
    elif fee_asset == base:
        fee_in_quote = q(fee * price, quote_places)
    elif fee_asset == "BNB" and bnb > 0:
        fee_in_quote = q(fee * bnb, quote_places)
    else:
        fee_in_quote = None
    sell = fill["side"] == "SELL"
    profit = q(Decimal(0), quote_places if sell else base_places)
    pct = q(Decimal(0), PCT_PLACES)
    in_range = True
    if reference > 0 and price > 0:
        if sell:
            gain = q(quantity * (price - reference), quote_places)
            gain_pct = q((price - reference) * 100 / reference, PCT_PLACES)
            gross = gain
        else:
            gain = q(quantity * (reference - price) / reference, base_places)
            gain_pct = q((reference - price) * 100 / price, PCT_PLACES)
            gross = q(gain * price, 8)
        # A profit the ledger cannot hold (or value in the quote) is recorded as 0.
        in_range = all(abs(v) <= MAX for v in (gain, gain_pct, gross))
        if in_range:
            profit, pct = gain, gain_pct
    row = {
        "pair": f"{base}/{quote}", "side": fill["side"], "quantity": text(padded(quantity, base_places)),
        "price": text(price), "quote_amount": text(quote_amount), "fee": text(fee), "fee_asset": fee_asset,
        "profit": text(profit), "profit_pct": text(pct),
        "fee_in_quote": "" if fee_in_quote is None else text(fee_in_quote),
    }
    return row, price, in_range


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--fills", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=20261216)
    args = parser.parse_args()
    rnd = random.Random(args.seed)

    fills = []
    time_ms = 1767225600000  # 2026-01-01T00:00Z
    for _ in range(args.fills):
        time_ms += rnd.randint(1, 3000000)
        fills.append(make_fill(rnd, rnd.choice(SYMBOLS), rnd.choice(["BUY", "SELL"]), time_ms))

    lines = []
    for f in fills:
        fields = [f["side"], f["base"], f["quote"], ",".join(map(str, f["places"])), str(f["time"]), f["bnb"],
                  f["reference"]] + [",".join(t) for t in f["trades"]]
        lines.append("\t".join(fields))

    # On a memory file system where there is one: each row is synced as it is written.
    where = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(prefix="quolva-ledger-property-", dir=where) as folder:
        ledger = os.path.join(folder, "ledger")
        # A driver built for another machine runs under the emulator the tests name.
        emulator = os.environ.get("QUOLVA_TEST_EMULATOR", "").split()
        done = subprocess.run(emulator + [args.driver, ledger], input="\n".join(lines) + "\n", capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"driver failed ({done.returncode}): {done.stderr}")
        written = {}
        for name in sorted(os.listdir(ledger)):
            with open(os.path.join(ledger, name), newline="") as file:
                for r in csv.DictReader(file):
                    written[r["client_order_id"]] = r
    output = done.stdout.splitlines()

    failures = []
    refused = [line for line in output if line.startswith("refused ")]
    if refused:
        failures += refused[:5]
    no_profit = {line for line in output if line.startswith("no profit ")}
    out_of_range = 0

    last_price = {}  # (pair, side) -> the price of its last row
    sums = {}        # pair -> [profit, fees, {asset: fee apart}, trades]
    compared = 0
    for n, fill in enumerate(fills, 1):
        pair = f"{fill['base']}/{fill['quote']}"
        opposite = "SELL" if fill["side"] == "BUY" else "BUY"
        reference = last_price.get((pair, opposite), Decimal(0))
        if reference <= 0:
            reference = Decimal(fill["reference"])
        want, price, in_range = expected_row(fill, reference)
        if (f"no profit qv-prop-{n}" in no_profit) == in_range:
            failures.append(f"fill {n}: the ledger {'did not record' if in_range else 'recorded'} a profit out of range")
        out_of_range += 0 if in_range else 1
        last_price[(pair, fill["side"])] = price
        got = written.get(f"qv-prop-{n}")
        if got is None:
            failures.append(f"fill {n}: no row")
            continue
        for key, value in want.items():
            compared += 1
            if got[key] != value:
                failures.append(f"fill {n} {key}: ledger {got[key]!r}, decimal {value!r} ({fill})")
        gross = Decimal(want["profit"]) if fill["side"] == "SELL" else q(Decimal(want["profit"]) * price, 8)
        s = sums.setdefault(pair, [Decimal(0), Decimal(0), {}, 0])
        s[3] += 1
        if want["fee_in_quote"] != "":
            s[0] += gross - Decimal(want["fee_in_quote"])
            s[1] += Decimal(want["fee_in_quote"])
        else:
            s[0] += gross
            if Decimal(want["fee"]) != 0:
                s[2][want["fee_asset"]] = s[2].get(want["fee_asset"], Decimal(0)) + Decimal(want["fee"])

    figures = {line.split()[1]: line.split()[2:] for line in output if line.startswith("figures ")}
    for pair, (profit, fees, apart, trades) in sums.items():
        got = figures.get(pair)
        want = [profit, fees] + [f"{a}={Decimal(v)}" for a, v in sorted(apart.items())] + [f"trades={trades}"]
        compared += 1
        if got is None or len(got) != len(want):
            failures.append(f"figures of {pair}: {got} against {want}")
            continue
        same = Decimal(got[0]) == profit and Decimal(got[1]) == fees and got[-1] == want[-1]
        for g, w in zip(got[2:-1], want[2:-1]):
            ga, gv = g.split("=")
            wa, wv = w.split("=")
            same = same and ga == wa and Decimal(gv) == Decimal(wv)
        if not same:
            failures.append(f"figures of {pair}: ledger {got}, decimal {want}")

    if failures:
        print(f"{len(failures)} figures differ; the first:", *failures[:10], sep="\n  ")
        sys.exit(1)
    print(f"{len(fills)} fills ({out_of_range} with a profit out of range, recorded as 0), {compared} figures: "
          "every one equal to Python's decimal")


if __name__ == "__main__":
    main()
