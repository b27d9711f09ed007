#!/usr/bin/python3
"""Validates each JSON document on standard input (one per line) against the
schema, with Debian's python3-jsonschema; prints why and exits 1 where one
is invalid, 77 where the validator is missing.
usage: validate-json.py SCHEMA"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("SKIP: no jsonschema (Debian package python3-jsonschema)")
    sys.exit(77)

schema = json.load(open(sys.argv[1]))
validator = jsonschema.Draft202012Validator(schema)
jsonschema.Draft202012Validator.check_schema(schema)
failed = 0
for number, text in enumerate(sys.stdin, 1):
    errors = sorted(validator.iter_errors(json.loads(text)), key=lambda e: list(e.path))
    for error in errors:
        print("document %d: %s at %s" % (number, error.message, list(error.path)))
        failed = 1
sys.exit(failed)
