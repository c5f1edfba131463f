"""Feature kinds: what each kind and type needs as settings and as target,
and the checks that turn odd values into warnings and wrong ones into errors."""

from . import errors, model, schema
from .schema import integer, num, text, texts

PARAMETER_NAMES = [p["name"] for p in model.RESULT_PARAMETERS]


def _temperature(label):
    return (label, num("Temperature in K.", exclusive_minimum=0), "ambient_temperature")


KINDS = {
    "boundary_condition": {"types": {
        "inlet_velocity": {"target": "faces", "settings": {
            "velocity_m_s": ("Inlet velocity", num("Normal velocity in m/s.", exclusive_minimum=0), None),
            "temperature_k": _temperature("Inlet temperature")}},
        "inlet_volume_flow": {"target": "faces", "settings": {
            "volume_flow_m3_s": ("Inlet volume flow", num("Volume flow in m^3/s.", exclusive_minimum=0), None),
            "temperature_k": _temperature("Inlet temperature")}},
        "inlet_mass_flow": {"target": "faces", "settings": {
            "mass_flow_kg_s": ("Inlet mass flow", num("Mass flow in kg/s.", exclusive_minimum=0), None),
            "temperature_k": _temperature("Inlet temperature")}},
        "environment_pressure": {"target": "faces", "settings": {
            "pressure_pa": ("Environment pressure", num("Pressure in Pa.", exclusive_minimum=0), "ambient_pressure"),
            "temperature_k": _temperature("Environment temperature")}},
        "static_pressure": {"target": "faces", "settings": {
            "pressure_pa": ("Static pressure", num("Pressure in Pa.", exclusive_minimum=0), "ambient_pressure"),
            "temperature_k": _temperature("Temperature")}},
        "wall": {"target": "faces", "settings": {
            "heat_transfer_coefficient_w_m2k": ("Heat transfer coefficient", num("W/(m^2 K).", minimum=0), None),
            "temperature_k": _temperature("External temperature")}},
    }},
    "heat_source": {"types": {
        "volume": {"target": "components", "settings": {
            "power_w": ("Heat generation rate", num("Power in W.", minimum=0), None)}},
        "surface": {"target": "faces", "settings": {
            "power_w": ("Heat generation rate", num("Power in W.", minimum=0), None)}},
    }},
    "goal": {"types": {
        "global": {"target": None, "settings": {
            "parameter": ("Parameter", text("Physical parameter.", enum=PARAMETER_NAMES), None),
            "statistic": ("Statistic", text("Statistic.", enum=["min", "max", "avg"]), "max")}},
        "surface": {"target": "faces", "settings": {
            "parameter": ("Parameter", text("Physical parameter.", enum=PARAMETER_NAMES), None),
            "statistic": ("Statistic", text("Statistic.", enum=["min", "max", "avg"]), "avg")}},
        "volume": {"target": "components", "settings": {
            "parameter": ("Parameter", text("Physical parameter.", enum=PARAMETER_NAMES), None),
            "statistic": ("Statistic", text("Statistic.", enum=["min", "max", "avg"]), "max")}},
    }},
    "solid_material": {"types": {
        "material": {"target": "components", "settings": {
            "material": ("Material", text("Solid from the engineering database."), None)}},
    }},
    "fan": {"types": {
        "inlet_fan": {"target": "faces", "settings": {
            "fan": ("Fan", text("Fan from the engineering database."), None)}},
        "outlet_fan": {"target": "faces", "settings": {
            "fan": ("Fan", text("Fan from the engineering database."), None)}},
    }},
    "network_assembly": {"created_by": "create_network_assembly", "types": {
        "two_resistor": {"target": "components", "settings": {
            "junction_to_case_k_w": ("Junction-to-case resistance", num("K/W.", exclusive_minimum=0), None),
            "junction_to_board_k_w": ("Junction-to-board resistance", num("K/W.", exclusive_minimum=0), None)}},
    }},
    "goals_plot": {"created_by": "create_goals_plot", "types": {
        "goals": {"target": None, "settings": {"goals": ("Goals", texts("Goal names."), None)}},
    }},
    "cut_plot": {"created_by": "create_cut_plot", "types": {
        "cut": {"target": None, "settings": {
            "plane": ("Plane", text("Section plane.", enum=["XY", "YZ", "ZX"]), None),
            "offset_m": ("Offset", num("Plane offset from the origin in m."), 0.0),
            "parameter": ("Parameter", text("Physical parameter.", enum=PARAMETER_NAMES), None),
            "contours": ("Contours", schema.boolean("Draw contours."), True),
            "levels": ("Levels", integer("Number of colour levels.", 2, 255), 30)}},
    }},
    "surface_plot": {"created_by": "create_surface_plot", "types": {
        "surface": {"target": "any", "settings": {
            "parameter": ("Parameter", text("Physical parameter.", enum=PARAMETER_NAMES), None)}},
    }},
}

CREATABLE = [k for k, kind_def in KINDS.items() if "created_by" not in kind_def]

DEFAULT_NAMES = {
    "inlet_velocity": "Inlet Velocity", "inlet_volume_flow": "Inlet Volume Flow", "inlet_mass_flow": "Inlet Mass Flow",
    "environment_pressure": "Environment Pressure", "static_pressure": "Static Pressure", "wall": "Real Wall",
    "volume": "Volume Source", "surface": "Surface Source", "material": "Solid Material",
    "inlet_fan": "Inlet Fan", "outlet_fan": "Outlet Fan", "two_resistor": "Two-Resistor Component",
    "goals": "Goals Plot", "cut": "Cut Plot",
}
GOAL_NAMES = {"global": "GG", "surface": "SG", "volume": "VG"}


def type_def(kind, kind_type):
    kind_def = KINDS.get(kind)
    if kind_def is None:
        raise errors.invalid_arguments(f"Unknown feature kind '{kind}'.", "list_feature_kinds lists the kinds.")
    ts = kind_def["types"].get(kind_type)
    if ts is None:
        raise errors.invalid_arguments(
            f"Unknown type '{kind_type}' for kind '{kind}'; types: {', '.join(kind_def['types'])}.")
    return ts


def default_name(project, kind, kind_type, settings):
    if kind == "goal":
        base = f"{GOAL_NAMES[kind_type]} {settings.get('statistic', 'max').capitalize()} {settings.get('parameter', '')}".strip()
    elif kind == "surface_plot":
        base = "Surface Plot"
    else:
        base = DEFAULT_NAMES.get(kind_type, kind_type.replace("_", " ").title())
    names = {f["name"] for f in project["features"]}
    n = 1
    while f"{base} {n}" in names:
        n += 1
    return f"{base} {n}"


def check_settings(s, project, kind, kind_type, settings, partial=False):
    """Checked (and, unless partial, completed) settings and their warnings."""
    ts = type_def(kind, kind_type)
    if not isinstance(settings, dict):
        raise errors.invalid_arguments("settings must be an object.")
    out = {}
    for key, value in settings.items():
        if key not in ts["settings"]:
            raise errors.invalid_arguments(
                f"settings.{key} does not apply to {kind} {kind_type}; it takes: {', '.join(ts['settings'])}.")
        schema.check(value, ts["settings"][key][1], f"settings.{key}")
        out[key] = value
    if not partial:
        for key, (label, _, default) in ts["settings"].items():
            if key in out:
                continue
            if default is None:
                raise errors.invalid_arguments(f"settings.{key} ({label}) is required for {kind} {kind_type}.")
            if default == "ambient_temperature":
                default = project["ambient"]["temperature_k"]
            elif default == "ambient_pressure":
                default = project["ambient"]["pressure_pa"]
            out[key] = default
    return out, _warnings(s, project, kind, out)


def _warnings(s, project, kind, settings):
    warnings = []
    for key, value in settings.items():
        if key.startswith("temperature") and isinstance(value, (int, float)) and not 150 <= value <= 1500:
            warnings.append(f"A temperature of {value:g} K is unusual; values are in kelvin (25 °C is 298.15 K).")
        if key == "power_w" and value > 1000:
            warnings.append(f"A heat generation rate of {value:g} W is unusually high for electronics.")
        if key == "power_w" and value == 0:
            warnings.append("A heat source of 0 W has no effect.")
        if key == "velocity_m_s" and value > 50:
            warnings.append(f"An inlet velocity of {value:g} m/s is unusually high for cooling air.")
        if key == "pressure_pa" and not 50000 <= value <= 200000:
            warnings.append(f"A pressure of {value:g} Pa is far from atmospheric (101325 Pa); values are absolute, in Pa.")
        if key == "material" and model.edb_entry("solids", value) is None:
            raise errors.not_found(f"No solid named '{value}' in the engineering database.", "search_edb finds materials.")
        if key == "fan" and model.edb_entry("fans", value) is None:
            raise errors.not_found(f"No fan named '{value}' in the engineering database.", "search_edb with category fans lists fans.")
        if key == "goals":
            goal_names = {f["name"] for f in project["features"] if f["kind"] == "goal"}
            for name in value:
                if name not in goal_names:
                    raise errors.not_found(f"No goal named '{name}' in project '{project['name']}'.")
    if kind.endswith("_plot") and project["results"] is None:
        warnings.append("The project has no results yet; the plot shows data after a calculation.")
    return warnings


def check_target(s, project, kind, kind_type, selector, feature_name=None):
    """The entities of a feature's target; refuses targets of the wrong sort."""
    want = type_def(kind, kind_type)["target"]
    if want is None:
        if selector:
            raise errors.invalid_arguments(f"A {kind_type} {kind} takes no target.")
        return [], []
    if not selector or not (selector.get("components") or selector.get("faces")):
        sort = "faces" if want == "faces" else "components" if want == "components" else "components or faces"
        raise errors.invalid_arguments(f"A {kind_type} {kind.replace('_', ' ')} needs a target of {sort}.",
                                       "resolve_geometry finds them.")
    if want == "faces" and selector.get("components"):
        raise errors.invalid_arguments(f"A {kind_type} {kind.replace('_', ' ')} applies to faces, not components.")
    if want == "components" and selector.get("faces"):
        raise errors.invalid_arguments(f"A {kind_type} {kind.replace('_', ' ')} applies to components, not faces.")
    entities = s.resolve(selector)
    warnings = []
    if kind in ("boundary_condition", "fan"):
        for feat in project["features"]:
            if feat["name"] == feature_name or feat["kind"] not in ("boundary_condition", "fan") or not feat["target"]:
                continue
            shared = set(feat["target"].get("faces", [])) & set(selector.get("faces", []))
            for face in sorted(shared):
                warnings.append(f"Face '{face}' already carries '{feat['name']}'; QUORIN uses only one condition per face.")
    for comp in selector.get("components", []):
        if comp in project["disabled"]:
            warnings.append(f"Component '{comp}' is disabled in this project; the feature has no effect until it is enabled.")
    return entities, warnings
