"""Checks a printed kelvo.toml JSON Schema with a real validator.

usage: validate_schema.py SCHEMA.json FILE.toml...

Exits 1 when the schema is not a valid draft 2020-12 schema. Otherwise
prints one line per TOML file: "valid" or "invalid: <first error>".
"""
import json
import sys
import tomllib

from jsonschema import Draft202012Validator


def main() -> int:
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
        errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.path))
        print("valid" if not errors else "invalid: " + errors[0].message)
    return 0


if __name__ == "__main__":
    sys.exit(main())
