#!/usr/bin/env python3
"""Reads a Prometheus text exposition on standard input with the reference client's
parser and prints what it found as JSON: {family: {"type": T, "samples": [[name,
{label: value}, value], ...]}}. A text the parser refuses ends with status 1 and the
parser's complaint."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    families = {}
    for family in text_string_to_metric_families(sys.stdin.read()):
        families[family.name] = {
            "type": family.type,
            "samples": [[s.name, s.labels, s.value] for s in family.samples],
        }
except Exception as error:  # the parser's own exceptions vary by version
    print(f"refused: {error}", file=sys.stderr)
    sys.exit(1)
json.dump(families, sys.stdout)
