"""JSON-schema helpers for tool parameters, and a checker for the subset used.

The tool catalogue hands these schemas to the AI model, and the same schemas
check the arguments the model sends back, so what the model is told and
what the bridge accepts cannot drift apart.
"""

from .errors import invalid_arguments


def obj(properties, required=()):
    schema = {"type": "object", "properties": properties, "additionalProperties": False}
    if required:
        schema["required"] = list(required)
    return schema


def num(description, minimum=None, maximum=None, exclusive_minimum=None):
    schema = {"type": "number", "description": description}
    if minimum is not None:
        schema["minimum"] = minimum
    if maximum is not None:
        schema["maximum"] = maximum
    if exclusive_minimum is not None:
        schema["exclusiveMinimum"] = exclusive_minimum
    return schema


def integer(description, minimum=None, maximum=None):
    schema = {"type": "integer", "description": description}
    if minimum is not None:
        schema["minimum"] = minimum
    if maximum is not None:
        schema["maximum"] = maximum
    return schema


def text(description, enum=None, min_length=None):
    schema = {"type": "string", "description": description}
    if enum is not None:
        schema["enum"] = list(enum)
    if min_length is not None:
        schema["minLength"] = min_length
    return schema


def boolean(description):
    return {"type": "boolean", "description": description}


def texts(description, min_items=None):
    schema = {"type": "array", "items": {"type": "string"}, "description": description}
    if min_items is not None:
        schema["minItems"] = min_items
    return schema


def vector(description):
    return {
        "type": "array",
        "items": {"type": "number"},
        "minItems": 3,
        "maxItems": 3,
        "description": description,
    }


SELECTOR = {
    "type": "object",
    "description": "Geometry to act on: component names and/or face ids "
    "(\"Component/Face\", as list_components and resolve_geometry give them).",
    "properties": {
        "components": {"type": "array", "items": {"type": "string"}},
        "faces": {"type": "array", "items": {"type": "string"}},
    },
    "additionalProperties": False,
}


def _type_ok(value, kind):
    if kind == "object":
        return isinstance(value, dict)
    if kind == "array":
        return isinstance(value, list)
    if kind == "string":
        return isinstance(value, str)
    if kind == "boolean":
        return isinstance(value, bool)
    if kind == "null":
        return value is None
    if kind == "integer":
        if isinstance(value, bool):
            return False
        if isinstance(value, int):
            return True
        return isinstance(value, float) and value.is_integer()
    if kind == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    return True


def check(value, schema, where="arguments"):
    """Raises invalid_arguments naming the first place where value breaks schema."""
    kinds = schema.get("type")
    if kinds is not None:
        kinds = kinds if isinstance(kinds, list) else [kinds]
        if not any(_type_ok(value, k) for k in kinds):
            raise invalid_arguments(f"{where} must be of type {' or '.join(kinds)}.")
    if "enum" in schema and value not in schema["enum"]:
        choices = ", ".join(str(c) for c in schema["enum"])
        raise invalid_arguments(f"{where} must be one of: {choices}.")
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        if value != value or value in (float("inf"), float("-inf")):
            raise invalid_arguments(f"{where} must be a finite number.")
        if "minimum" in schema and value < schema["minimum"]:
            raise invalid_arguments(f"{where} must be at least {schema['minimum']}.")
        if "maximum" in schema and value > schema["maximum"]:
            raise invalid_arguments(f"{where} must be at most {schema['maximum']}.")
        if "exclusiveMinimum" in schema and value <= schema["exclusiveMinimum"]:
            raise invalid_arguments(f"{where} must be greater than {schema['exclusiveMinimum']}.")
    if isinstance(value, str) and "minLength" in schema:
        if len(value.strip()) < schema["minLength"]:
            raise invalid_arguments(f"{where} must not be empty.")
    if isinstance(value, list):
        if "minItems" in schema and len(value) < schema["minItems"]:
            raise invalid_arguments(f"{where} needs at least {schema['minItems']} item(s).")
        if "maxItems" in schema and len(value) > schema["maxItems"]:
            raise invalid_arguments(f"{where} allows at most {schema['maxItems']} item(s).")
        if "items" in schema:
            for i, item in enumerate(value):
                check(item, schema["items"], f"{where}[{i}]")
    if isinstance(value, dict):
        props = schema.get("properties", {})
        for key in schema.get("required", []):
            if key not in value:
                raise invalid_arguments(f"{where}.{key} is required.")
        for key, item in value.items():
            if key in props:
                check(item, props[key], f"{where}.{key}")
            elif schema.get("additionalProperties", True) is False:
                known = ", ".join(sorted(props)) or "none"
                raise invalid_arguments(f"{where}.{key} is not a known argument (known: {known}).")
