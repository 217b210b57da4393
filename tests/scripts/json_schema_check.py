#!/usr/bin/env python3
"""The part of JSON Schema that docs/kirotool-schema.json uses, with the
standard library alone, and the rules of kirotool's --json output that a
schema cannot express (one compact line, snake_case keys).

    json_schema_check.py SCHEMA DEF [FILE]   checks FILE (or standard input)
"""
import json
import re
import sys

SNAKE = re.compile(r"^[a-z][a-z0-9_]*$")
STRING = re.compile(r'"(?:[^"\\]|\\.)*"')


class Invalid(Exception):
    pass


def _type_ok(value, name):
    if name == "object":
        return isinstance(value, dict)
    if name == "array":
        return isinstance(value, list)
    if name == "string":
        return isinstance(value, str)
    if name == "boolean":
        return isinstance(value, bool)
    if name == "integer":
        return isinstance(value, int) and not isinstance(value, bool)
    if name == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if name == "null":
        return value is None
    raise Invalid("schema uses unknown type %r" % name)


KNOWN = {"$schema", "$id", "$ref", "$defs", "title", "description", "type", "properties", "required",
         "additionalProperties", "items", "enum", "pattern", "minLength", "minimum", "maximum", "minItems",
         "maxItems", "anyOf", "x-departures"}


def validate(value, schema, root, where="$"):
    """Raises Invalid naming the first place where value breaks schema."""
    unknown = set(schema) - KNOWN
    if unknown:
        # A keyword this checker ignores would pass anything: refuse it.
        raise Invalid("schema at %s uses unsupported keywords %s" % (where, sorted(unknown)))
    if "$ref" in schema:
        ref = schema["$ref"]
        if not ref.startswith("#/$defs/") or ref[8:] not in root["$defs"]:
            raise Invalid("bad reference %s" % ref)
        validate(value, root["$defs"][ref[8:]], root, where)
    if "anyOf" in schema:
        reasons = []
        for alt in schema["anyOf"]:
            try:
                validate(value, alt, root, where)
                break
            except Invalid as e:
                reasons.append(str(e))
        else:
            raise Invalid("%s matches no alternative: %s" % (where, "; ".join(reasons)))
    if "type" in schema:
        types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(_type_ok(value, t) for t in types):
            raise Invalid("%s is %s, not %s" % (where, json.dumps(value)[:60], "/".join(types)))
    if "enum" in schema and not any(value == e and type(value) is type(e) for e in schema["enum"]):
        raise Invalid("%s is %s, not one of %s" % (where, json.dumps(value)[:60], schema["enum"]))
    if isinstance(value, str):
        if "pattern" in schema and not re.search(schema["pattern"], value):
            raise Invalid("%s %s does not match %s" % (where, json.dumps(value)[:60], schema["pattern"]))
        if len(value) < schema.get("minLength", 0):
            raise Invalid("%s is shorter than %d" % (where, schema["minLength"]))
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        if "minimum" in schema and value < schema["minimum"]:
            raise Invalid("%s %s is below %s" % (where, value, schema["minimum"]))
        if "maximum" in schema and value > schema["maximum"]:
            raise Invalid("%s %s is above %s" % (where, value, schema["maximum"]))
    if isinstance(value, dict):
        props = schema.get("properties", {})
        for k in schema.get("required", []):
            if k not in value:
                raise Invalid("%s lacks %r" % (where, k))
        for k, v in value.items():
            if k in props:
                validate(v, props[k], root, "%s.%s" % (where, k))
            elif schema.get("additionalProperties", True) is False:
                raise Invalid("%s has the unexpected key %r" % (where, k))
    if isinstance(value, list):
        if len(value) < schema.get("minItems", 0) or len(value) > schema.get("maxItems", len(value)):
            raise Invalid("%s has %d items" % (where, len(value)))
        if "items" in schema:
            for i, v in enumerate(value):
                validate(v, schema["items"], root, "%s[%d]" % (where, i))


def keys_snake(value, where="$"):
    if isinstance(value, dict):
        for k, v in value.items():
            if not SNAKE.match(k):
                raise Invalid("%s has the key %r, not snake_case" % (where, k))
            keys_snake(v, "%s.%s" % (where, k))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            keys_snake(v, "%s[%d]" % (where, i))


def check_document(text, root, name):
    """text: what one document printed (its line feed included); name: the
    definition it must meet. Returns the parsed document."""
    departs = name in root.get("x-departures", {})
    if not departs:
        if not text.endswith("\n") or "\n" in text[:-1]:
            raise Invalid("not exactly one line: %r" % text[:80])
        if re.search(r"\s", STRING.sub("", text[:-1])):
            raise Invalid("not compact: whitespace outside strings in %r" % text[:80])
    try:
        doc = json.loads(text)
    except ValueError as e:
        raise Invalid("not JSON (%s): %r" % (e, text[:80]))
    if not departs:
        keys_snake(doc)
    if name not in root["$defs"]:
        raise Invalid("the schema has no definition %r" % name)
    validate(doc, root["$defs"][name], root)
    return doc


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip())
        return 2
    root = json.load(open(argv[1], encoding="utf-8"))
    text = open(argv[3], encoding="utf-8").read() if len(argv) == 4 else sys.stdin.read()
    try:
        check_document(text, root, argv[2])
    except Invalid as e:
        print("invalid: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
