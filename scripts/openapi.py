#!/usr/bin/python3
"""Writes the C++ source that compiles docs/openapi.yaml into the service, as JSON text.

Usage: openapi.py docs/openapi.yaml OUT.cc

The document is read as YAML (Debian's python3-yaml) and written as compact JSON, so that
GET /openapi.json serves exactly what the file says. A document that is no YAML mapping, or
that holds a value JSON cannot carry (an unquoted date, say), stops the build with the reason.
"""
import json
import sys

import yaml


def main(src, out):
    with open(src, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    if not isinstance(doc, dict) or "openapi" not in doc:
        sys.exit(f"{src}: not an OpenAPI document")
    try:
        text = json.dumps(doc, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    except (TypeError, ValueError) as e:
        sys.exit(f"{src}: a value JSON cannot carry (quote dates and times): {e}")
    delimiter = "openapi"
    while f"){delimiter}\"" in text:
        delimiter += "_"
    with open(out, "w", encoding="utf-8") as f:
        f.write(
            "// Written by scripts/openapi.py from docs/openapi.yaml: do not edit.\n"
            '#include "notice/server/ops.h"\n\n'
            "namespace notice::server {\n\n"
            "std::string_view OpenAPIDocument() {\n"
            f'  static constexpr char kText[] = R"{delimiter}({text}){delimiter}";\n'
            "  return {kText, sizeof kText - 1};\n"
            "}\n\n"
            "}  // namespace notice::server\n"
        )


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
