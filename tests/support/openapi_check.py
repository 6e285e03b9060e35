#!/usr/bin/python3
"""Checks docs/openapi.yaml and the service's real answers against it.

Usage: openapi_check.py OPENAPI.yaml SERVED.json EXCHANGES.json

- the document: an OpenAPI 3.1 document whose every $ref resolves, every schema is a JSON
  Schema 2020-12 schema, every operation answers with described responses, and every example
  is valid against its schema;
- SERVED.json (what GET /openapi.json answered) is the document itself;
- EXCHANGES.json, a list of {"method", "path", "target", "status", "headers": {name: value},
  "body"} of real answers ("path" is the document's path template, or null for a request
  that matches no route): each answer is one its operation describes, with its content type
  exactly, its body valid against the schema, every header described as required present,
  every described header's value valid, and every header of the notice API's own
  (Access-Control-*, Notice-Id, Warning, Idempotent-Replayed, WWW-Authenticate) described.
  An entry {"webhook": NAME, "headers", "body"} is a request the service made to a receiver:
  its header parameters and its body are checked against the document's webhook NAME.

Uses Debian's python3-jsonschema and python3-yaml. Prints every failure; exits 1 on any.
"""
import json
import sys

import yaml
from jsonschema import Draft202012Validator, RefResolver
from jsonschema.exceptions import RefResolutionError, SchemaError

OWN_HEADERS = {"notice-id", "warning", "idempotent-replayed", "www-authenticate"}
METHODS = {"get", "put", "post", "delete", "options", "head", "patch", "trace"}

failures = []


def fail(where, text):
    failures.append(f"{where}: {text}")


def resolve(doc, node):
    """The node a $ref names (followed until no $ref), or the node itself."""
    seen = 0
    while isinstance(node, dict) and "$ref" in node and len(node) == 1:
        ref = node["$ref"]
        if not ref.startswith("#/"):
            raise KeyError(ref)
        node = doc
        for part in ref[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
        seen += 1
        if seen > 20:
            raise KeyError(ref + " (a loop)")
    return node


def validator(doc, schema):
    return Draft202012Validator(schema, resolver=RefResolver("", doc))


def check_value(doc, where, schema, value):
    try:
        errors = sorted(validator(doc, schema).iter_errors(value), key=lambda e: list(e.path))
    except RefResolutionError as e:
        return fail(where, f"the schema's $ref does not resolve: {e}")
    for e in errors:
        path = "/".join(str(p) for p in e.absolute_path)
        fail(where, f"{e.message} (at /{path})")


def walk_refs(doc, node, where):
    if isinstance(node, dict):
        if "$ref" in node:
            try:
                resolve(doc, {"$ref": node["$ref"]})
            except (KeyError, TypeError, IndexError) as e:
                fail(where, f"$ref does not resolve: {e}")
        for k, v in node.items():
            walk_refs(doc, v, f"{where}/{k}")
    elif isinstance(node, list):
        for i, v in enumerate(node):
            walk_refs(doc, v, f"{where}/{i}")


def check_schema(doc, where, schema):
    try:
        Draft202012Validator.check_schema(schema)
    except SchemaError as e:
        fail(where, f"not a JSON Schema 2020-12 schema: {e.message}")


def check_examples(doc, where, holder):
    """A parameter, header or media type: its schema, and its examples against it."""
    if "schema" not in holder:
        return
    schema = holder["schema"]
    check_schema(doc, where, schema)
    if "example" in holder:
        check_value(doc, where + " example", schema, holder["example"])
    for name, ex in holder.get("examples", {}).items():
        ex = resolve(doc, ex)
        if "value" in ex:
            check_value(doc, f"{where} example {name}", schema, ex["value"])


def check_document(doc):
    if not str(doc.get("openapi", "")).startswith("3.1."):
        fail("openapi", "not 3.1")
    info = doc.get("info", {})
    for key in ("title", "version"):
        if not isinstance(info.get(key), str):
            fail("info", f"{key} missing")
    walk_refs(doc, doc, "#")
    for name, schema in doc.get("components", {}).get("schemas", {}).items():
        check_schema(doc, f"components/schemas/{name}", schema)
    ids = set()
    items = [(path, item, False) for path, item in doc.get("paths", {}).items()]
    items += [(name, item, True) for name, item in doc.get("webhooks", {}).items()]
    for path, item, webhook in items:
        if not webhook and not path.startswith("/"):
            fail(path, "a path starts with /")
        for method, op in item.items():
            if method not in METHODS:
                continue
            where = f"{method.upper()} {path}"
            if "operationId" in op:
                if op["operationId"] in ids:
                    fail(where, f"operationId {op['operationId']} twice")
                ids.add(op["operationId"])
            if not op.get("responses"):
                fail(where, "no responses")
            for p in op.get("parameters", []):
                p = resolve(doc, p)
                if p.get("in") not in ("query", "header", "path", "cookie"):
                    fail(where, f"parameter {p.get('name')}: in")
                check_examples(doc, f"{where} parameter {p.get('name')}", p)
            body = op.get("requestBody")
            if body:
                for media, m in resolve(doc, body).get("content", {}).items():
                    check_examples(doc, f"{where} request {media}", m)
            for status, r in op.get("responses", {}).items():
                r = resolve(doc, r)
                rw = f"{where} {status}"
                if not isinstance(r.get("description"), str):
                    fail(rw, "a response needs a description")
                for name, h in r.get("headers", {}).items():
                    check_examples(doc, f"{rw} header {name}", resolve(doc, h))
                for media, m in r.get("content", {}).items():
                    check_examples(doc, f"{rw} {media}", m)


def check_webhook(doc, x):
    """A request the service made to a receiver: its header parameters and its body."""
    where = f"webhook {x['webhook']} request"
    op = doc.get("webhooks", {}).get(x["webhook"], {}).get("post")
    if op is None:
        return fail(where, f"the webhook {x['webhook']} is not in the document")
    headers = {k.lower(): v for k, v in x["headers"].items()}
    for p in op.get("parameters", []):
        p = resolve(doc, p)
        if p.get("in") != "header":
            continue
        name = p["name"].lower()
        if name not in headers:
            if p.get("required"):
                fail(where, f"header {name} missing")
            continue
        check_value(doc, f"{where} header {name}", p.get("schema", {}), headers[name])
    content = resolve(doc, op["requestBody"]).get("content", {})
    ctype = headers.get("content-type")
    if ctype not in content:
        return fail(where, f"content type {ctype!r} is none of {sorted(content)}")
    try:
        value = json.loads(x["body"])
    except ValueError as e:
        return fail(where, f"the body is not JSON: {e}")
    check_value(doc, f"{where} body", content[ctype].get("schema", {}), value)


def check_exchange(doc, x):
    if "webhook" in x:
        return check_webhook(doc, x)
    where = f"{x['method']} {x['target']} -> {x['status']}"
    if x["path"] is None:
        response = resolve(doc, doc["components"]["responses"]["NotFound"])
    else:
        op = doc["paths"].get(x["path"], {}).get(x["method"].lower())
        if op is None:
            return fail(where, f"{x['method']} {x['path']} is not in the document")
        responses = op["responses"]
        r = responses.get(str(x["status"]), responses.get("default"))
        if r is None:
            return fail(where, "the status is not described")
        response = resolve(doc, r)
    headers = {k.lower(): v for k, v in x["headers"].items()}
    described = {k.lower(): resolve(doc, h) for k, h in response.get("headers", {}).items()}
    for name, h in described.items():
        if name not in headers:
            if h.get("required"):
                fail(where, f"header {name} missing")
            continue
        check_value(doc, f"{where} header {name}", h.get("schema", {}), headers[name])
    for name in headers:
        if (name.startswith("access-control-") or name in OWN_HEADERS) and name not in described:
            fail(where, f"header {name} is not described")
    content = response.get("content")
    if not content:
        if x["body"]:
            fail(where, "a body where none is described")
        return
    ctype = headers.get("content-type")
    if ctype not in content:
        return fail(where, f"content type {ctype!r} is none of {sorted(content)}")
    schema = content[ctype].get("schema", {})
    if "json" in ctype:
        try:
            value = json.loads(x["body"])
        except ValueError as e:
            return fail(where, f"the body is not JSON: {e}")
    else:
        value = x["body"]
    check_value(doc, f"{where} body", schema, value)


def main(spec_path, served_path, exchanges_path):
    with open(spec_path, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    check_document(doc)
    with open(served_path, encoding="utf-8") as f:
        if json.load(f) != doc:
            fail("/openapi.json", "is not docs/openapi.yaml")
    with open(exchanges_path, encoding="utf-8") as f:
        exchanges = json.load(f)
    for x in exchanges:
        check_exchange(doc, x)
    for line in failures:
        print(line)
    print(f"{len(exchanges)} answers checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
