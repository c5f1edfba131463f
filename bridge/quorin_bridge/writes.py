"""The writing tools of the simulated session.

Each tool has three parts: prepare (the dry run behind a preview; it raises
for arguments the session cannot take and answers warnings for odd ones),
perform (the write; it answers how to undo it) and readback (reads the
written values from the session and compares them with what was meant; it
serves the apply and every later verify).
"""

import copy
import threading
import time

from . import errors, features, model, results
from .schema import SELECTOR, boolean, integer, num, obj, text, texts, vector
from .tools import DOCUMENT_TIMEOUT_S, SLOW_TIMEOUT_S, WriteTool, check_item, fmt, register

PROJECT_ARG = {"project": text("Project name; the active project when left out.")}
CAD_EXTENSIONS = (".sldasm", ".sldprt", ".asm", ".prt", ".step", ".stp", ".iges", ".igs", ".x_t", ".x_b", ".sat")

# QUORIN does not resolve gaps below this size; smaller values are raised to it.
MIN_GAP_FLOOR_M = 1e-5


def _project(s, args):
    return s.project(args.get("project"))


def _stale_results(p):
    if p["results"] is not None:
        return [f"Project '{p['name']}' has results; they do not reflect this change until the next calculation."]
    return []


def _readback_project(s, args, result):
    """The project a write went to, or a failed check when it is gone."""
    name = (result or {}).get("project") or args.get("project")
    if s.document is None:
        return None, [check_item("Open model", None, "a model", "No model is open any more.")]
    if name is None:
        return s.project(), []
    p = s.find_project(name)
    if p is None:
        return None, [check_item("Project", None, name, "The project no longer exists.")]
    return p, []


def _quote(name):
    return f"“{name}”"


# --- settings written key by key ---------------------------------------------


def _settings_tool(name, summary, title, fields, where, warn=None, extra_check=None, store=None, op="settings"):
    """A write of named values of one project.

    fields: argument -> (label, schema, storage key); where(project) gives the
    dict that holds the storage keys.
    """
    params = obj(dict(PROJECT_ARG, **{k: v[1] for k, v in fields.items()}))

    def prepare(s, args):
        p = _project(s, args)
        given = [k for k in fields if k in args]
        if not given:
            raise errors.invalid_arguments(f"Give at least one of: {', '.join(fields)}.")
        if extra_check:
            extra_check(s, p, args)
        held = where(p)
        changes = [{"item": fields[k][0], "current": copy.deepcopy(held[fields[k][2]]), "new": args[k]} for k in given]
        warnings = (warn(s, p, args) if warn else []) + _stale_results(p)
        parts = "; ".join(f"{c['item']} {fmt(c['current'])} → {fmt(c['new'])}" for c in changes)
        return {"summary": f"{title} of project {_quote(p['name'])}: {parts}", "warnings": warnings,
                "reversible": True, "op": op, "action": "set", "project": p["name"], "changes": changes}

    def perform(s, args):
        p = _project(s, args)
        held = where(p)
        before = {k: copy.deepcopy(held[fields[k][2]]) for k in fields if k in args}
        for k in before:
            held[fields[k][2]] = store(k, args[k]) if store else copy.deepcopy(args[k])
        s.mark_modified()
        return {"project": p["name"], "previous": before,
                "undo": {"tool": name, "arguments": dict(before, project=p["name"])}}

    def readback(s, args, result):
        p, missing = _readback_project(s, args, result)
        if p is None:
            return missing
        held = where(p)
        return [check_item(fields[k][0], copy.deepcopy(held[fields[k][2]]), args[k]) for k in fields if k in args]

    return register(WriteTool(name, summary, params, prepare, perform, readback))


def _general_check(s, p, args):
    for fluid in args.get("fluids", []):
        if model.edb_entry("fluids", fluid) is None:
            raise errors.not_found(f"No fluid named '{fluid}' in the engineering database.", "search_edb finds fluids.")


def _general_warn(s, p, args):
    out = []
    g = args.get("gravity_vector_m_s2")
    if g is not None:
        mag = sum(x * x for x in g) ** 0.5
        if abs(mag - 9.81) > 0.5:
            out.append(f"A gravity of {mag:.3g} m/s² differs from Earth's 9.81 m/s².")
    if args.get("analysis_type") == "external" and p["general"]["analysis_type"] == "internal":
        inlets = [f["name"] for f in p["features"] if f["kind"] in ("boundary_condition", "fan")]
        if inlets:
            out.append("Boundary conditions on openings (" + ", ".join(inlets) + ") are ignored in an external analysis.")
    if args.get("analysis_type") == "internal" and p["general"]["analysis_type"] == "external":
        if not any(f["kind"] in ("boundary_condition", "fan") for f in p["features"]):
            out.append("An internal analysis needs inlet and outlet conditions; this project has none.")
    if args.get("time_dependent") is True:
        out.append("A time-dependent analysis takes much longer to solve.")
    if len(args.get("fluids", [])) > 1:
        out.append("Several fluids make QUORIN solve a mixture; give one fluid unless they mix.")
    if args.get("gravity") is False and p["general"]["analysis_type"] == "external":
        out.append("Without gravity there is no natural convection.")
    return out


def _ambient_warn(s, p, args):
    out = []
    for key in ("temperature_k", "solid_temperature_k"):
        if key in args and not 150 <= args[key] <= 1500:
            out.append(f"A temperature of {args[key]:g} K is unusual; values are in kelvin (25 °C is 298.15 K).")
    if "pressure_pa" in args and not 50000 <= args["pressure_pa"] <= 200000:
        out.append(f"A pressure of {args['pressure_pa']:g} Pa is far from atmospheric (101325 Pa); values are absolute, in Pa.")
    if "velocity_m_s" in args and any(args["velocity_m_s"]) and p["general"]["analysis_type"] == "internal":
        out.append("In an internal analysis the ambient velocity is only the initial condition.")
    return out


def _mesh_warn(s, p, args):
    out = []
    if args.get("level", 0) >= 6:
        out.append(f"Mesh level {args['level']} gives a fine mesh; meshing and solving take much longer.")
    if "min_gap_size_m" in args and args["min_gap_size_m"] < MIN_GAP_FLOOR_M:
        out.append(f"QUORIN's smallest minimum gap size is {MIN_GAP_FLOOR_M:g} m; a smaller value is raised to it.")
    if p["mesh_result"] is not None:
        out.append("The generated mesh no longer matches these settings; it is rebuilt by the next mesh or calculation.")
    return out


def _mesh_store(key, value):
    if key == "min_gap_size_m":
        return max(value, MIN_GAP_FLOOR_M)
    if key == "level":
        return int(value)
    return value


def _calc_warn(s, p, args):
    out = []
    if args.get("max_iterations", 1000) < 50:
        out.append(f"{args['max_iterations']} iterations are rarely enough for a converged result.")
    if args.get("finish_on_goals_converged") is False:
        out.append("The calculation then runs until the iteration or travel limit, even when the goals have converged.")
    return out


def _calc_store(key, value):
    return int(value) if key in ("max_iterations", "save_every_iterations") else value


AXES = ("xmin", "xmax", "ymin", "ymax", "zmin", "zmax")


def _domain_check(s, p, args):
    merged = dict(p["domain"], **{k: args[k] for k in AXES if k in args})
    for lo, hi in (("xmin", "xmax"), ("ymin", "ymax"), ("zmin", "zmax")):
        if merged[lo] >= merged[hi]:
            raise errors.invalid_arguments(f"The domain's {lo} ({merged[lo]:g} m) must be below its {hi} ({merged[hi]:g} m).")


def _domain_warn(s, p, args):
    merged = dict(p["domain"], **{k: args[k] for k in AXES if k in args})
    ext = s.document["extent"]
    cut = [k for k in AXES if (k.endswith("min") and merged[k] > ext[k]) or (k.endswith("max") and merged[k] < ext[k])]
    if cut:
        return [f"The domain cuts the model ({', '.join(cut)} inside the model's extent); the cut parts are left out."]
    return []


def _component_check(s, p, args):
    for name in args["disabled"]:
        if s.component(name) is None:
            raise errors.not_found(f"No component named '{name}'.", "list_components lists them.")
    if len(set(args["disabled"])) != len(args["disabled"]):
        raise errors.invalid_arguments("disabled names a component twice.")


def _component_warn(s, p, args):
    out = []
    for feat in p["features"]:
        if feat["kind"] == "heat_source" and feat["target"]:
            hit = set(feat["target"].get("components", [])) & set(args["disabled"])
            if hit:
                out.append(f"Heat source '{feat['name']}' sits on disabled component(s) {', '.join(sorted(hit))} and stops acting.")
    return out


def _solid_check(s, p, args):
    if model.edb_entry("solids", args["material"]) is None:
        raise errors.not_found(f"No solid named '{args['material']}' in the engineering database.", "search_edb finds materials.")


def _priority_check(s, p, args):
    for name in args["order"]:
        if model.edb_entry("solids", name) is None:
            raise errors.not_found(f"No solid named '{name}' in the engineering database.", "search_edb finds materials.")
    if len(set(args["order"])) != len(args["order"]):
        raise errors.invalid_arguments("order names a material twice.")


def _priority_warn(s, p, args):
    used = sorted({c["material"] for c in s.document["components"]} - set(args["order"]))
    if used:
        return ["Materials used by components but not ranked: " + ", ".join(used) + "; they come last."]
    return []


_settings_tool(
    "set_general_settings", "Change the general settings: internal or external flow, fluids, gravity, heat conduction, time dependence.",
    "General settings", {
        "analysis_type": ("Analysis type", text("internal or external flow.", enum=["internal", "external"]), "analysis_type"),
        "fluids": ("Fluids", texts("Fluids from the engineering database.", min_items=1), "fluids"),
        "flow_type": ("Flow type", text("Flow regime.", enum=["laminar_and_turbulent", "laminar", "turbulent"]), "flow_type"),
        "heat_conduction_in_solids": ("Heat conduction in solids", boolean("Solve heat conduction in solids."), "heat_conduction_in_solids"),
        "time_dependent": ("Time-dependent", boolean("Transient analysis."), "time_dependent"),
        "gravity": ("Gravity", boolean("Include gravity (needed for natural convection)."), "gravity"),
        "gravity_vector_m_s2": ("Gravity vector", vector("Gravity in m/s^2, e.g. [0, -9.81, 0]."), "gravity_vector_m_s2"),
    }, lambda p: p["general"], warn=_general_warn, extra_check=_general_check)

_settings_tool(
    "set_ambient_conditions", "Change the ambient (initial and far-field) conditions: pressure, temperature, velocity, turbulence.",
    "Ambient conditions", {
        "pressure_pa": ("Ambient pressure", num("Absolute pressure in Pa.", exclusive_minimum=0), "pressure_pa"),
        "temperature_k": ("Ambient temperature", num("Temperature in K.", exclusive_minimum=0), "temperature_k"),
        "velocity_m_s": ("Ambient velocity", vector("Velocity vector in m/s."), "velocity_m_s"),
        "turbulence_intensity_pct": ("Turbulence intensity", num("In percent.", minimum=0, maximum=100), "turbulence_intensity_pct"),
        "solid_temperature_k": ("Initial solid temperature", num("Temperature in K.", exclusive_minimum=0), "solid_temperature_k"),
    }, lambda p: p["ambient"], warn=_ambient_warn)

_settings_tool(
    "set_global_mesh", "Change the global mesh settings: level 1-7, minimum gap size and wall thickness.",
    "Global mesh", {
        "level": ("Mesh level", integer("Level of initial mesh, 1 (coarse) to 7 (fine).", 1, 7), "level"),
        "min_gap_size_m": ("Minimum gap size", num("In m.", exclusive_minimum=0), "min_gap_size_m"),
        "min_wall_thickness_m": ("Minimum wall thickness", num("In m.", exclusive_minimum=0), "min_wall_thickness_m"),
        "refine_solids": ("Refine solids", boolean("Refine the mesh inside solids."), "refine_solids"),
    }, lambda p: p["mesh"], warn=_mesh_warn, store=_mesh_store, op="mesh")

_settings_tool(
    "set_calculation_control", "Change the calculation control: iteration and travel limits, finishing on converged goals.",
    "Calculation control", {
        "max_iterations": ("Maximum iterations", integer("Iteration limit.", 1, 100000), "max_iterations"),
        "max_travels": ("Maximum travels", num("Travel limit.", exclusive_minimum=0), "max_travels"),
        "finish_on_goals_converged": ("Finish when goals converge", boolean("Stop once all goals have converged."), "finish_on_goals_converged"),
        "save_every_iterations": ("Save every N iterations", integer("0 saves only at the end.", 0, 100000), "save_every_iterations"),
    }, lambda p: p["calculation"], warn=_calc_warn, store=_calc_store)

_settings_tool(
    "set_units", "Change the display units of a project (tool values stay SI).",
    "Units", {k: (f"{k.capitalize()} unit" if k != "system" else "Unit system", text(f"{k} unit.", enum=v), k)
              for k, v in model.UNIT_CHOICES.items()}, lambda p: p["units"])

_settings_tool(
    "set_computational_domain", "Set the computational domain box in metres.",
    "Computational domain", {k: (f"Domain {k}", num(f"{k} in m."), k) for k in AXES},
    lambda p: p["domain"], warn=_domain_warn, extra_check=_domain_check)

_settings_tool(
    "set_component_control", "Choose which components are disabled in the analysis (the full list of disabled components).",
    "Component control", {"disabled": ("Disabled components", texts("Names of the components to disable; [] enables all."), "disabled")},
    lambda p: p, warn=_component_warn, extra_check=_component_check)

_settings_tool(
    "set_default_solid", "Set the default solid material of a project.",
    "Default solid", {"material": ("Default solid", text("Solid from the engineering database.", min_length=1), "default_solid")},
    lambda p: p, extra_check=_solid_check)

_settings_tool(
    "set_material_priority", "Set the order in which solid materials win where components overlap (first wins).",
    "Material priority", {"order": ("Material priority", texts("Solid materials, highest priority first.", min_items=1), "material_priority")},
    lambda p: p, warn=_priority_warn, extra_check=_priority_check)


# --- computational domain fitted to the model ----------------------------------


def _fit_plan(s, args):
    p = _project(s, args)
    ext = s.document["extent"]
    warnings = []
    if p["general"]["analysis_type"] == "internal":
        new = dict(ext)
        warnings.append("In an internal analysis the fluid region is inside the model; the domain is set to the model's extent.")
    else:
        new = model.domain_around(ext, args["cooling"])
    if args["cooling"] == "natural" and not p["general"]["gravity"]:
        warnings.append("Natural convection needs gravity, which is off in this project (set_general_settings).")
    if args["cooling"] == "forced" and p["general"]["analysis_type"] == "external" and not any(p["ambient"]["velocity_m_s"]):
        warnings.append("Forced flow in an external analysis needs an ambient velocity; it is zero in this project.")
    return p, new, warnings


def _fit_prepare(s, args):
    p, new, warnings = _fit_plan(s, args)
    changes = [{"item": f"Domain {k}", "current": p["domain"][k], "new": new[k]} for k in AXES]
    return {"summary": f"Fit the computational domain of project {_quote(p['name'])} around the model for {args['cooling']} convection",
            "warnings": warnings + _stale_results(p), "reversible": True, "op": "settings", "action": "set",
            "project": p["name"], "changes": changes, "domain": new}


def _fit_perform(s, args):
    p, new, _ = _fit_plan(s, args)
    before = dict(p["domain"])
    p["domain"] = dict(new)
    s.mark_modified()
    return {"project": p["name"], "domain": new,
            "undo": {"tool": "set_computational_domain", "arguments": dict(before, project=p["name"])}}


def _fit_readback(s, args, result):
    p, missing = _readback_project(s, args, result)
    if p is None:
        return missing
    expected = (result or {}).get("domain") or _fit_plan(s, dict(args, project=p["name"]))[1]
    return [check_item(f"Domain {k}", p["domain"][k], expected[k]) for k in AXES]


register(WriteTool(
    "fit_computational_domain", "Fit the computational domain around the model, with room for natural or forced convection.",
    obj(dict(PROJECT_ARG, cooling=text("Kind of cooling.", enum=["natural", "forced"])), ["cooling"]),
    _fit_prepare, _fit_perform, _fit_readback))


# --- features ----------------------------------------------------------------


def _creator_args(feat, project_name):
    """The arguments of the tool that makes this feature again (for undo)."""
    kind, st, target = feat["kind"], feat["settings"], feat["target"]
    if kind == "network_assembly":
        return "create_network_assembly", dict(st, name=feat["name"], components=list(target["components"]), project=project_name)
    if kind == "goals_plot":
        return "create_goals_plot", {"name": feat["name"], "goals": list(st["goals"]), "project": project_name}
    if kind == "cut_plot":
        return "create_cut_plot", dict(st, name=feat["name"], project=project_name)
    if kind == "surface_plot":
        return "create_surface_plot", dict(st, name=feat["name"], selector=copy.deepcopy(target), project=project_name)
    args = {"kind": kind, "type": feat["type"], "name": feat["name"], "settings": copy.deepcopy(st), "project": project_name}
    if target:
        args["target"] = copy.deepcopy(target)
    return "create_feature", args


def _feature_plan(s, p, kind, kind_type, name, selector, settings):
    settings, warnings = features.check_settings(s, p, kind, kind_type, settings)
    entities, target_warnings = features.check_target(s, p, kind, kind_type, selector)
    if name is None:
        name = features.default_name(p, kind, kind_type, settings)
    elif s.feature(p, name) is not None:
        raise errors.invalid_arguments(f"Project '{p['name']}' already has a feature named '{name}'.", "Choose another name.")
    feat = {"name": name, "kind": kind, "type": kind_type, "settings": settings,
            "target": copy.deepcopy(selector) if selector else None}
    return feat, entities, warnings + target_warnings


def _feature_creator(tool_name, summary, params, unpack):
    """A tool that makes one feature; unpack(args) -> (kind, type, name, selector, settings)."""

    def plan(s, args):
        p = _project(s, args)
        kind, kind_type, name, selector, settings = unpack(s, p, args)
        feat, entities, warnings = _feature_plan(s, p, kind, kind_type, name, selector, settings)
        return p, feat, entities, warnings

    def prepare(s, args):
        p, feat, entities, warnings = plan(s, args)
        details = ", ".join(f"{k} {fmt(v)}" for k, v in feat["settings"].items())
        where = ""
        if entities:
            where = " on " + ", ".join(e["id"] for e in entities)
        out = {"summary": f"Create {feat['kind'].replace('_', ' ')} {_quote(feat['name'])} ({feat['type'].replace('_', ' ')}; {details}){where} in project {_quote(p['name'])}",
               "warnings": warnings + ([] if feat["kind"].endswith("_plot") else _stale_results(p)),
               "reversible": True, "op": "feature", "action": "create", "name": feat["name"],
               "project": p["name"], "feature": feat}
        if feat["target"]:
            out["target"] = {"selector": feat["target"], "entities": entities}
        return out

    def perform(s, args):
        p, feat, _, _ = plan(s, args)
        p["features"].append(copy.deepcopy(feat))
        s.mark_modified()
        return {"project": p["name"], "feature": {"name": feat["name"], "kind": feat["kind"], "type": feat["type"]},
                "undo": {"tool": "remove_feature", "arguments": {"name": feat["name"], "project": p["name"]}}}

    def readback(s, args, result):
        p, missing = _readback_project(s, args, result)
        if p is None:
            return missing
        meant = (result or {}).get("feature") or {}
        name = meant.get("name") or args.get("name")
        if name is None:
            return []
        feat = s.feature(p, name)
        checks = [check_item(f"Feature {_quote(name)}", "present" if feat else "absent", "present")]
        if feat is None:
            return checks
        kind, kind_type, _, selector, settings = unpack(s, p, args)
        checks.append(check_item("Kind", f"{feat['kind']} {feat['type']}", f"{kind} {kind_type}"))
        for key, value in settings.items():
            checks.append(check_item(key, feat["settings"].get(key), value))
        if selector:
            checks.append(check_item("Target", feat["target"], selector))
        return checks

    return register(WriteTool(tool_name, summary, params, prepare, perform, readback))


_feature_creator(
    "create_feature", "Create a feature: boundary condition, heat source, goal, solid material or fan (see list_feature_kinds).",
    obj(dict(PROJECT_ARG,
             kind=text("Feature kind.", enum=features.CREATABLE),
             type=text("Type within the kind, e.g. inlet_velocity, volume, global."),
             name=text("Feature name; QUORIN names it when left out.", min_length=1),
             target=SELECTOR,
             settings={"type": "object", "description": "Settings of the type, in SI units (see list_feature_kinds)."}),
        ["kind", "type"]),
    lambda s, p, a: (a["kind"], a["type"], a.get("name"), a.get("target"), a.get("settings", {})))

_feature_creator(
    "create_network_assembly", "Model chips as two-resistor components (junction-to-case and junction-to-board).",
    obj(dict(PROJECT_ARG,
             name=text("Name; QUORIN names it when left out.", min_length=1),
             components=texts("Components to model.", min_items=1),
             junction_to_case_k_w=num("Junction-to-case resistance in K/W.", exclusive_minimum=0),
             junction_to_board_k_w=num("Junction-to-board resistance in K/W.", exclusive_minimum=0)),
        ["components", "junction_to_case_k_w", "junction_to_board_k_w"]),
    lambda s, p, a: ("network_assembly", "two_resistor", a.get("name"), {"components": a["components"]},
                     {"junction_to_case_k_w": a["junction_to_case_k_w"], "junction_to_board_k_w": a["junction_to_board_k_w"]}))


def _goals_plot_unpack(s, p, a):
    goals = a.get("goals")
    if goals is None:
        goals = [f["name"] for f in p["features"] if f["kind"] == "goal"]
        if not goals:
            raise errors.invalid_arguments(f"Project '{p['name']}' has no goals to plot.", "Create a goal first (create_feature, kind goal).")
    return "goals_plot", "goals", a.get("name"), None, {"goals": goals}


_feature_creator(
    "create_goals_plot", "Create a goals plot (goal values over the iterations).",
    obj(dict(PROJECT_ARG, name=text("Plot name.", min_length=1), goals=texts("Goals to plot; all goals when left out.", min_items=1))),
    _goals_plot_unpack)

_feature_creator(
    "create_cut_plot", "Create a cut plot of a parameter on a section plane.",
    obj(dict(PROJECT_ARG, name=text("Plot name.", min_length=1),
             plane=text("Section plane.", enum=["XY", "YZ", "ZX"]),
             offset_m=num("Plane offset from the origin in m."),
             parameter=text("Parameter to show.", enum=features.PARAMETER_NAMES),
             contours=boolean("Draw contours."), levels=integer("Number of colour levels.", 2, 255)),
        ["plane", "parameter"]),
    lambda s, p, a: ("cut_plot", "cut", a.get("name"), None,
                     {k: a[k] for k in ("plane", "offset_m", "parameter", "contours", "levels") if k in a}))

_feature_creator(
    "create_surface_plot", "Create a surface plot of a parameter on faces or components.",
    obj(dict(PROJECT_ARG, name=text("Plot name.", min_length=1),
             parameter=text("Parameter to show.", enum=features.PARAMETER_NAMES), selector=SELECTOR),
        ["parameter", "selector"]),
    lambda s, p, a: ("surface_plot", "surface", a.get("name"), a["selector"], {"parameter": a["parameter"]}))


def _existing_feature(s, args):
    p = _project(s, args)
    feat = s.feature(p, args["name"])
    if feat is None:
        raise errors.not_found(f"No feature named '{args['name']}' in project '{p['name']}'.", "list_features lists them.")
    return p, feat


def _update_plan(s, args):
    p, feat = _existing_feature(s, args)
    if "settings" not in args and "target" not in args:
        raise errors.invalid_arguments("Give settings and/or target to change.")
    settings, warnings = features.check_settings(s, p, feat["kind"], feat["type"], args.get("settings", {}), partial=True)
    entities = []
    if "target" in args:
        entities, target_warnings = features.check_target(s, p, feat["kind"], feat["type"], args["target"], feat["name"])
        warnings += target_warnings
    elif feat["target"]:
        entities = s.resolve(feat["target"])
    return p, feat, settings, entities, warnings


def _update_prepare(s, args):
    p, feat, settings, entities, warnings = _update_plan(s, args)
    changes = [{"item": k, "current": feat["settings"].get(k), "new": v} for k, v in settings.items()]
    if "target" in args:
        changes.append({"item": "Target", "current": feat["target"], "new": args["target"]})
    parts = "; ".join(f"{c['item']} {fmt(c['current'])} → {fmt(c['new'])}" for c in changes)
    out = {"summary": f"Change {_quote(feat['name'])} in project {_quote(p['name'])}: {parts}",
           "warnings": warnings + _stale_results(p), "reversible": True, "op": "feature", "action": "update",
           "name": feat["name"], "project": p["name"], "changes": changes}
    selector = args.get("target") or feat["target"]
    if selector:
        out["target"] = {"selector": selector, "entities": entities}
    return out


def _update_perform(s, args):
    p, feat, settings, _, _ = _update_plan(s, args)
    undo = {"name": feat["name"], "project": p["name"]}
    if settings:
        undo["settings"] = {k: copy.deepcopy(feat["settings"].get(k)) for k in settings}
        feat["settings"].update(copy.deepcopy(settings))
    if "target" in args:
        undo["target"] = copy.deepcopy(feat["target"])
        feat["target"] = copy.deepcopy(args["target"])
    s.mark_modified()
    return {"project": p["name"], "feature": {"name": feat["name"], "kind": feat["kind"], "type": feat["type"]},
            "undo": {"tool": "update_feature", "arguments": undo}}


def _update_readback(s, args, result):
    p, missing = _readback_project(s, args, result)
    if p is None:
        return missing
    feat = s.feature(p, args["name"])
    if feat is None:
        return [check_item(f"Feature {_quote(args['name'])}", "absent", "present")]
    checks = [check_item(k, feat["settings"].get(k), v) for k, v in args.get("settings", {}).items()]
    if "target" in args:
        checks.append(check_item("Target", feat["target"], args["target"]))
    return checks


register(WriteTool(
    "update_feature", "Change settings and/or the target of an existing feature.",
    obj(dict(PROJECT_ARG, name=text("Feature name.", min_length=1), target=SELECTOR,
             settings={"type": "object", "description": "Settings to change, in SI units."}), ["name"]),
    _update_prepare, _update_perform, _update_readback))


def _remove_prepare(s, args):
    p, feat = _existing_feature(s, args)
    warnings = []
    for other in p["features"]:
        if other["kind"] == "goals_plot" and feat["name"] in other["settings"]["goals"]:
            warnings.append(f"Goals plot '{other['name']}' shows this goal and loses it.")
    if not feat["kind"].endswith("_plot"):
        warnings += _stale_results(p)
    out = {"summary": f"Delete {feat['kind'].replace('_', ' ')} {_quote(feat['name'])} from project {_quote(p['name'])}",
           "warnings": warnings, "reversible": True, "op": "feature", "action": "remove",
           "name": feat["name"], "project": p["name"], "feature": copy.deepcopy(feat)}
    if feat["target"]:
        out["target"] = {"selector": feat["target"], "entities": s.resolve(feat["target"])}
    return out


def _remove_perform(s, args):
    p, feat = _existing_feature(s, args)
    p["features"] = [f for f in p["features"] if f is not feat]
    for other in p["features"]:
        if other["kind"] == "goals_plot" and feat["name"] in other["settings"]["goals"]:
            other["settings"]["goals"] = [g for g in other["settings"]["goals"] if g != feat["name"]]
    s.mark_modified()
    tool, undo_args = _creator_args(feat, p["name"])
    return {"project": p["name"], "feature": {"name": feat["name"], "kind": feat["kind"], "type": feat["type"]},
            "undo": {"tool": tool, "arguments": undo_args}}


def _remove_readback(s, args, result):
    p, missing = _readback_project(s, args, result)
    if p is None:
        return missing
    return [check_item(f"Feature {_quote(args['name'])}", "present" if s.feature(p, args["name"]) else "absent", "absent")]


register(WriteTool(
    "remove_feature", "Delete a feature (boundary condition, heat source, goal, material, plot...).",
    obj(dict(PROJECT_ARG, name=text("Feature name.", min_length=1)), ["name"]),
    _remove_prepare, _remove_perform, _remove_readback))


# --- projects ----------------------------------------------------------------


def _create_project_plan(s, args):
    doc = s.require_document()
    name = args["name"]
    if s.find_project(name) is not None:
        raise errors.invalid_arguments(f"A project named '{name}' already exists.", "Choose another name.")
    if "template" in args and "clone_from" in args:
        raise errors.invalid_arguments("Give either template or clone_from, not both.")
    source = args.get("clone_from")
    if source is not None:
        s.project(source)
    elif "template" not in args:
        source = doc["active"]
    activate = args.get("activate", True)
    warnings = []
    if activate and s.solving():
        activate = False
        warnings.append("QUORIN is solving; the new project is created but stays inactive until you activate it.")
    return doc, name, source, activate, warnings


def _create_project_prepare(s, args):
    doc, name, source, activate, warnings = _create_project_plan(s, args)
    origin = f"as a copy of {_quote(source)}" if source else f"from template {_quote(args['template'])}"
    return {"summary": f"Create project {_quote(name)} {origin}" + (" and make it active" if activate else ""),
            "warnings": warnings, "reversible": True, "op": "project", "action": "create", "name": name,
            "activate": activate}


def _create_project_perform(s, args):
    doc, name, source, activate, _ = _create_project_plan(s, args)
    if source:
        project = copy.deepcopy(s.project(source))
        project.update(name=name, results=None, mesh_result=None)
    else:
        project = model.new_project(doc, name, args["template"])
    doc["projects"].append(project)
    previous = doc["active"]
    undo = {"name": name}
    if activate:
        doc["active"] = name
        undo["activate"] = previous
    s.mark_modified()
    return {"project": name, "activated": activate, "undo": {"tool": "delete_project", "arguments": undo}}


def _create_project_readback(s, args, result):
    if s.document is None:
        return [check_item("Open model", None, "a model")]
    checks = [check_item(f"Project {_quote(args['name'])}", "present" if s.find_project(args["name"]) else "absent", "present")]
    if (result or {}).get("activated"):
        checks.append(check_item("Active project", s.document["active"], args["name"]))
    return checks


register(WriteTool(
    "create_project", "Create a project (a copy of the active one, a copy of another, or from a template), active by default.",
    obj({"name": text("New project name.", min_length=1),
         "template": text("Template name (list_project_templates).", enum=[t["name"] for t in model.PROJECT_TEMPLATES]),
         "clone_from": text("Project to copy."),
         "activate": boolean("Make the new project active (default true).")}, ["name"]),
    _create_project_prepare, _create_project_perform, _create_project_readback))


def _activate_prepare(s, args):
    doc = s.require_document()
    s.project(args["name"])
    warnings = []
    if doc["active"] == args["name"]:
        warnings.append(f"Project '{args['name']}' is already active.")
    return {"summary": f"Make project {_quote(args['name'])} active (now {_quote(doc['active'])})", "warnings": warnings,
            "reversible": True, "op": "project", "action": "activate", "name": args["name"]}


def _activate_perform(s, args):
    doc = s.require_document()
    s.project(args["name"])
    previous = doc["active"]
    doc["active"] = args["name"]
    return {"project": args["name"], "previous": previous,
            "undo": {"tool": "activate_project", "arguments": {"name": previous}}}


def _activate_readback(s, args, result):
    if s.document is None:
        return [check_item("Open model", None, "a model")]
    return [check_item("Active project", s.document["active"], args["name"])]


register(WriteTool(
    "activate_project", "Make another project of the model the active one.",
    obj({"name": text("Project name.", min_length=1)}, ["name"]),
    _activate_prepare, _activate_perform, _activate_readback))


def _delete_plan(s, args):
    doc = s.require_document()
    p = s.project(args["name"])
    if len(doc["projects"]) == 1:
        raise errors.invalid_arguments("A model needs at least one project; create another one first.")
    next_active = doc["active"]
    if "activate" in args:
        if args["activate"] == args["name"]:
            raise errors.invalid_arguments("activate must name another project than the one deleted.")
        s.project(args["activate"])
        next_active = args["activate"]
    elif doc["active"] == args["name"]:
        next_active = next(q["name"] for q in doc["projects"] if q["name"] != args["name"])
    return doc, p, next_active


def _delete_prepare(s, args):
    doc, p, next_active = _delete_plan(s, args)
    warnings = [f"Deleting project '{p['name']}' cannot be undone."]
    if p["results"] is not None:
        warnings.append("Its results are deleted too.")
    summary = f"Delete project {_quote(p['name'])}"
    if next_active != doc["active"]:
        summary += f" and make {_quote(next_active)} active"
    return {"summary": summary, "warnings": warnings, "reversible": False, "op": "project", "action": "delete",
            "name": p["name"], "activate": next_active != doc["active"]}


def _delete_perform(s, args):
    doc, p, next_active = _delete_plan(s, args)
    doc["projects"] = [q for q in doc["projects"] if q is not p]
    doc["active"] = next_active
    s.mark_modified()
    return {"project": None, "active_project": next_active}


def _delete_readback(s, args, result):
    if s.document is None:
        return [check_item("Open model", None, "a model")]
    checks = [check_item(f"Project {_quote(args['name'])}", "present" if s.find_project(args["name"]) else "absent", "absent")]
    if (result or {}).get("active_project"):
        checks.append(check_item("Active project", s.document["active"], result["active_project"]))
    return checks


register(WriteTool(
    "delete_project", "Delete a project and its results (cannot be undone).",
    obj({"name": text("Project to delete.", min_length=1),
         "activate": text("Project to make active when the deleted one is active.")}, ["name"]),
    _delete_prepare, _delete_perform, _delete_readback))


def _rename_plan(s, args):
    doc = s.require_document()
    p = s.project(args["name"])
    new = args["new_name"]
    if new == args["name"]:
        raise errors.invalid_arguments("new_name is the project's current name.")
    if s.find_project(new) is not None:
        raise errors.invalid_arguments(f"A project named '{new}' already exists.", "Choose another name.")
    return doc, p, new


def _rename_prepare(s, args):
    doc, p, new = _rename_plan(s, args)
    return {"summary": f"Rename project {_quote(p['name'])} to {_quote(new)}", "warnings": [], "reversible": True,
            "op": "project", "action": "rename", "name": p["name"], "new_name": new}


def _rename_perform(s, args):
    doc, p, new = _rename_plan(s, args)
    old = p["name"]
    p["name"] = new
    if doc["active"] == old:
        doc["active"] = new
    s.mark_modified()
    return {"project": new, "undo": {"tool": "rename_project", "arguments": {"name": new, "new_name": old}}}


def _rename_readback(s, args, result):
    if s.document is None:
        return [check_item("Open model", None, "a model")]
    return [check_item(f"Project {_quote(args['new_name'])}", "present" if s.find_project(args["new_name"]) else "absent", "present"),
            check_item(f"Project {_quote(args['name'])}", "present" if s.find_project(args["name"]) else "absent", "absent")]


register(WriteTool(
    "rename_project", "Rename a project.",
    obj({"name": text("Current name.", min_length=1), "new_name": text("New name.", min_length=1)}, ["name", "new_name"]),
    _rename_prepare, _rename_perform, _rename_readback))


# --- mesh and solver -----------------------------------------------------------


def _mesh_cells(s, p):
    d = p["domain"]
    ext = s.document["extent"]
    vol = (d["xmax"] - d["xmin"]) * (d["ymax"] - d["ymin"]) * (d["zmax"] - d["zmin"])
    base = (ext["xmax"] - ext["xmin"]) * (ext["ymax"] - ext["ymin"]) * (ext["zmax"] - ext["zmin"])
    level = p["mesh"]["level"]
    cells = int(6000 * (2 ** (level - 1)) * max(1.0, vol / base) ** 0.5)
    gap_factor = 1.0 + min(1.0, 0.0005 / p["mesh"]["min_gap_size_m"])
    cells = int(cells * gap_factor)
    solid = int(cells * 0.18)
    partial = int(cells * 0.22)
    return {"level": level, "cells": cells, "fluid_cells": cells - solid - partial, "solid_cells": solid, "partial_cells": partial}


def _generate_prepare(s, args):
    p = _project(s, args)
    warnings = []
    if p["mesh"]["level"] >= 6:
        warnings.append(f"Mesh level {p['mesh']['level']} takes a while to generate.")
    return {"summary": f"Generate the mesh of project {_quote(p['name'])} (level {p['mesh']['level']}), without solving",
            "warnings": warnings, "reversible": True, "op": "mesh", "action": "generate", "project": p["name"],
            "timeout_s": SLOW_TIMEOUT_S}


def _generate_perform(s, args):
    p = _project(s, args)
    # Meshing holds QUORIN like any other command, just for longer.
    time.sleep(min(1.0, s.solve_seconds / 5.0))
    p["mesh_result"] = _mesh_cells(s, p)
    s.mark_modified()
    return {"project": p["name"], "mesh": dict(p["mesh_result"])}


def _generate_readback(s, args, result):
    p, missing = _readback_project(s, args, result)
    if p is None:
        return missing
    mr = p["mesh_result"]
    return [check_item("Mesh generated", mr is not None, True),
            check_item("Mesh level", mr["level"] if mr else None, p["mesh"]["level"],
                       None if not mr or mr["level"] == p["mesh"]["level"] else "The mesh settings changed since; generate again.")]


register(WriteTool(
    "generate_mesh", "Generate the computational mesh without solving.",
    obj(dict(PROJECT_ARG)), _generate_prepare, _generate_perform, _generate_readback))


def _solve(s, run):
    """The calculation: runs beside the session lock, so QUORIN stays answerable."""
    start = time.monotonic()
    stopped = False
    while True:
        remaining = run.duration_s - (time.monotonic() - start)
        if remaining <= 0:
            break
        if run.stop_requested.wait(timeout=min(0.05, remaining)):
            stopped = True
            break
    with s.lock:
        elapsed = time.monotonic() - start
        if stopped:
            fraction = elapsed / run.duration_s if run.duration_s > 0 else 1.0
            run.iteration_reached = max(1, min(run.iterations - 1, int(run.iterations * fraction)))
        else:
            run.iteration_reached = run.iterations
        p = s.find_project(run.project_name)
        saved = p is not None and (not stopped or run.save_on_stop)
        if saved:
            if p["mesh_result"] is None or p["mesh_result"]["level"] != p["mesh"]["level"]:
                p["mesh_result"] = _mesh_cells(s, p)
            p["results"] = results.compute_goal_values(s.document, p, run.iteration_reached, not stopped)
            s.mark_modified()
        run.saved = saved
        run.outcome = "stopped" if stopped else "finished"
        run.done.set()


def _iterations(p):
    goals = sum(1 for f in p["features"] if f["kind"] == "goal")
    natural = 60 if p["general"]["analysis_type"] == "external" else 0
    return min(p["calculation"]["max_iterations"], 90 + 10 * goals + natural)


def _run_prepare(s, args):
    p = s.project()
    warnings = []
    if not any(f["kind"] == "goal" for f in p["features"]):
        warnings.append("No goals are defined; convergence is judged by the iteration limit only.")
    if not any(f["kind"] in ("heat_source", "network_assembly") for f in p["features"]):
        warnings.append("No heat source is defined; temperatures stay at ambient.")
    if p["general"]["analysis_type"] == "internal" and not any(f["kind"] in ("boundary_condition", "fan") for f in p["features"]):
        warnings.append("No inlet or outlet condition is defined for this internal analysis.")
    if p["results"] is not None:
        warnings.append(f"The existing results of project '{p['name']}' are replaced.")
    return {"summary": f"Run the calculation of project {_quote(p['name'])} (up to {_iterations(p)} iterations)",
            "warnings": warnings, "reversible": p["results"] is None, "long_running": True,
            "op": "solver", "action": "run", "project": p["name"], "estimated_seconds": s.solve_seconds}


def _run_perform(s, args):
    p = s.project()
    run = model.SolverRun(p["name"], s.solve_seconds, _iterations(p))
    s.solver = run
    threading.Thread(target=_solve, args=(s, run), name="quorin-solver", daemon=True).start()

    def after_wait():
        p_now = s.find_project(run.project_name)
        res = p_now["results"] if p_now else None
        return {"outcome": run.outcome, "iterations": run.iteration_reached, "results_saved": run.saved,
                "goals": copy.deepcopy(res["goals"]) if res and run.saved else []}

    return {"project": p["name"], "wait": run.done.wait, "after_wait": after_wait}


def _run_readback(s, args, result):
    p, missing = _readback_project(s, args, result)
    if p is None:
        return missing
    res = p["results"]
    outcome = (result or {}).get("outcome")
    if outcome is None:
        outcome = "none" if res is None else ("finished" if res["finished"] else "stopped")
    note = None
    if outcome == "stopped":
        note = "Stopped by the user; " + ("partial results were saved." if (result or {}).get("results_saved") else "results were not saved.")
    return [check_item("Calculation", outcome, "finished", note),
            check_item("Results", "saved" if res is not None else "none", "saved")]


register(WriteTool(
    "run_solver", "Run the calculation of the active project (meshes first when needed); it runs until it finishes or is stopped.",
    obj({}), _run_prepare, _run_perform, _run_readback))


def stop_solver(s, save):
    """solver.stop: asks a running calculation to end, keeping or dropping its results."""
    with s.lock:
        run = s.solver
        if run is None or run.done.is_set():
            return {"stopped": False, "running": False, "message": "No calculation is running."}
        run.save_on_stop = save
        run.stop_requested.set()
    run.done.wait(5.0)
    return {"stopped": True, "running": False, "saved": bool(save), "project": run.project_name,
            "iteration": run.iteration_reached}


# --- documents -----------------------------------------------------------------


def _file_key(path):
    return path.replace("/", "\\").lower()


def _known_file(s, path):
    for stored in s.files:
        if _file_key(stored) == _file_key(path):
            return stored
    return None


def _basename(path):
    return path.replace("/", "\\").rsplit("\\", 1)[-1]


def _open_plan(s, args):
    s.require_attached()
    path = args["path"]
    if not path.strip():
        raise errors.invalid_arguments("path must name a model file.")
    stored = _known_file(s, path)
    if stored is None:
        raise errors.not_found(f"No model file at '{path}'.", "Known models: " + ", ".join(sorted(s.files)) + ".")
    return stored


def _open_prepare(s, args):
    stored = _open_plan(s, args)
    warnings = []
    reversible = True
    summary = f"Open model {_quote(_basename(stored))}"
    if s.document is not None:
        summary += f", closing {_quote(_basename(s.document_path))}"
        if s.modified:
            warnings.append(f"Unsaved changes to '{_basename(s.document_path)}' are lost.")
            reversible = False
    return {"summary": summary, "warnings": warnings, "reversible": reversible, "op": "document", "action": "open",
            "name": _basename(stored), "path": stored, "timeout_s": DOCUMENT_TIMEOUT_S}


def _open_perform(s, args):
    stored = _open_plan(s, args)
    previous = s.document_path if s.document is not None else None
    s.document = copy.deepcopy(s.files[stored])
    s.document_path = stored
    s.modified = False
    s.highlighted = []
    undo = {"tool": "open_model", "arguments": {"path": previous}} if previous else {"tool": "close_model", "arguments": {"save": False}}
    return {"document": stored, "active_project": s.document["active"], "undo": undo}


def _open_readback(s, args, result):
    stored = _known_file(s, args["path"]) or args["path"]
    return [check_item("Open model", s.document_path if s.document is not None else None, stored)]


register(WriteTool(
    "open_model", "Open a model file in QUORIN (closing the open one).",
    obj({"path": text("Full path of the model file.")}, ["path"]),
    _open_prepare, _open_perform, _open_readback))


def _save_plan(s, args):
    s.require_document()
    path = args.get("path")
    if path is not None and not path.strip():
        raise errors.invalid_arguments("path must name a file, or be null to save under the current name.")
    target = path if path is not None else s.document_path
    if target is None:
        raise errors.invalid_arguments("The model has no file name yet; give a path.")
    return _known_file(s, target) or target


def _save_prepare(s, args):
    target = _save_plan(s, args)
    warnings = []
    reversible = True
    if not target.lower().endswith(CAD_EXTENSIONS):
        warnings.append(f"'{_basename(target)}' has no model file extension; QUORIN may not open it again.")
    if _file_key(target) != _file_key(s.document_path or "") and _known_file(s, target):
        warnings.append(f"'{target}' exists and is overwritten.")
        reversible = False
    same_file = _file_key(target) == _file_key(s.document_path or "")
    summary = "Save the model" if same_file else f"Save the model as {_quote(target)}"
    return {"summary": summary, "warnings": warnings, "reversible": reversible, "op": "document", "action": "save",
            "name": _basename(target), "path": target, "timeout_s": DOCUMENT_TIMEOUT_S}


def _save_perform(s, args):
    target = _save_plan(s, args)
    s.files[target] = copy.deepcopy(s.document)
    s.document_path = target
    s.modified = False
    return {"document": target}


def _save_readback(s, args, result):
    target = (result or {}).get("document") or args.get("path")
    if s.document is None:
        return [check_item("Open model", None, target)]
    return [check_item("Model file", s.document_path, target), check_item("Unsaved changes", s.modified, False)]


register(WriteTool(
    "save_model", "Save the open model, under its name (path null) or a new one.",
    obj({"path": {"type": ["string", "null"], "description": "New full path; null keeps the current file."}}),
    _save_prepare, _save_perform, _save_readback))


def _close_prepare(s, args):
    s.require_document()
    warnings = []
    reversible = True
    if s.modified and not args["save"]:
        warnings.append(f"Unsaved changes to '{_basename(s.document_path)}' are lost.")
        reversible = False
    verb = "Save and close" if args["save"] else "Close"
    return {"summary": f"{verb} model {_quote(_basename(s.document_path))}", "warnings": warnings,
            "reversible": reversible, "op": "document", "action": "close", "name": _basename(s.document_path),
            "path": s.document_path, "timeout_s": DOCUMENT_TIMEOUT_S}


def _close_perform(s, args):
    s.require_document()
    path = s.document_path
    if args["save"]:
        s.files[path] = copy.deepcopy(s.document)
    s.document = None
    s.document_path = None
    s.modified = False
    s.highlighted = []
    return {"document": None, "closed": path, "undo": {"tool": "open_model", "arguments": {"path": path}}}


def _close_readback(s, args, result):
    return [check_item("Open model", s.document_path if s.document is not None else None, None)]


register(WriteTool(
    "close_model", "Close the open model, saving it first or not.",
    obj({"save": boolean("Save before closing.")}, ["save"]),
    _close_prepare, _close_perform, _close_readback))
