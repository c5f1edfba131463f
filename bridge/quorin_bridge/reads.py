"""The reading tools of the simulated session."""

import copy

from . import errors, model, png
from .schema import SELECTOR, obj, text, texts
from .tools import ReadTool, register

PROJECT_ARG = {"project": text("Project name; the active project when left out.")}


def _project(s, args):
    return s.project(args.get("project"))


def _no_results(project):
    return errors.BridgeFault(
        "no_results",
        f"Project '{project['name']}' has no results yet.",
        "Run the calculation first (run_solver).",
    )


def session_status(s, args):
    return s.status()


def project_overview(s, args):
    p = _project(s, args)
    kinds = {}
    for feat in p["features"]:
        kinds[feat["kind"]] = kinds.get(feat["kind"], 0) + 1
    return {
        "project": p["name"],
        "active": p["name"] == s.document["active"],
        "general": copy.deepcopy(p["general"]),
        "ambient": copy.deepcopy(p["ambient"]),
        "computational_domain": copy.deepcopy(p["domain"]),
        "mesh": copy.deepcopy(p["mesh"]),
        "calculation": copy.deepcopy(p["calculation"]),
        "default_solid": p["default_solid"],
        "disabled_components": list(p["disabled"]),
        "features": [{"name": f["name"], "kind": f["kind"], "type": f["type"]} for f in p["features"]],
        "feature_counts": kinds,
        "mesh_generated": p["mesh_result"] is not None,
        "results": None if p["results"] is None else {
            "finished": p["results"]["finished"], "iterations": p["results"]["iterations"]},
    }


def get_mesh_settings(s, args):
    p = _project(s, args)
    out = {"project": p["name"]}
    out.update(copy.deepcopy(p["mesh"]))
    out["generated"] = copy.deepcopy(p["mesh_result"])
    return out


def get_calculation_control(s, args):
    p = _project(s, args)
    out = {"project": p["name"]}
    out.update(copy.deepcopy(p["calculation"]))
    return out


def get_units(s, args):
    p = _project(s, args)
    out = {"project": p["name"], "values_in_tools": "SI (m, K, Pa, m/s, W)"}
    out.update(copy.deepcopy(p["units"]))
    return out


def get_model_extent(s, args):
    doc = s.require_document()
    e = doc["extent"]
    size = [round(e["xmax"] - e["xmin"], 9), round(e["ymax"] - e["ymin"], 9), round(e["zmax"] - e["zmin"], 9)]
    return {"unit": "m", "extent": dict(e), "size": size}


def list_components(s, args):
    doc = s.require_document()
    p = s.project()
    needle = (args.get("filter") or "").strip().lower()
    out = []
    for comp in doc["components"]:
        faces = comp["faces"]
        if needle and needle not in comp["name"].lower():
            faces = [f for f in faces if needle in f["id"].lower()]
            if not faces:
                continue
        out.append({
            "name": comp["name"],
            "type": comp["type"],
            "material": comp["material"],
            "disabled": comp["name"] in p["disabled"],
            "bbox_m": list(comp["bbox_m"]),
            "faces": copy.deepcopy(faces),
        })
    return {"assembly": doc["name"], "components": out, "count": len(out)}


def resolve_geometry(s, args):
    doc = s.require_document()
    words = [w for w in args["query"].lower().replace("/", " ").split() if w]
    want = args.get("kind", "any")
    matches = []
    for comp in doc["components"]:
        if want in ("any", "component") and all(w in comp["name"].lower() for w in words):
            matches.append({"type": "component", "id": comp["name"]})
        if want in ("any", "face"):
            for face in comp["faces"]:
                if all(w in face["id"].lower() for w in words):
                    matches.append({"type": "face", "id": face["id"], "component": comp["name"], "area_m2": face["area_m2"]})
    selector = {}
    comps = [m["id"] for m in matches if m["type"] == "component"]
    faces = [m["id"] for m in matches if m["type"] == "face"]
    if comps:
        selector["components"] = comps
    if faces:
        selector["faces"] = faces
    return {"query": args["query"], "matches": matches, "selector": selector if matches else None}


def highlight_geometry(s, args):
    s.require_document()
    selector = args.get("selector")
    entities = s.resolve(selector)
    s.highlighted = [e["id"] for e in entities]
    return {"highlighted": entities, "count": len(entities), "cleared": not entities}


def list_features(s, args):
    p = _project(s, args)
    kind = args.get("kind")
    feats = [f for f in p["features"] if not kind or f["kind"] == kind]
    return {
        "project": p["name"],
        "features": [{"name": f["name"], "kind": f["kind"], "type": f["type"], "target": copy.deepcopy(f["target"])} for f in feats],
        "count": len(feats),
    }


def read_feature(s, args):
    p = _project(s, args)
    feat = s.feature(p, args["name"])
    if feat is None:
        raise errors.not_found(f"No feature named '{args['name']}' in project '{p['name']}'.", "list_features lists them.")
    out = {"project": p["name"]}
    out.update(copy.deepcopy(feat))
    return out


def search_edb(s, args):
    needle = (args.get("query") or "").strip().lower()
    category = args.get("category", "all")
    hits = [copy.deepcopy(e) for e in model.EDB
            if (category == "all" or e["category"] == category) and needle in e["name"].lower()]
    return {"query": args.get("query", ""), "category": category, "materials": hits, "count": len(hits)}


def list_feature_kinds(s, args):
    from .features import KINDS
    kinds = []
    for kind, kind_def in KINDS.items():
        kinds.append({
            "kind": kind,
            "created_by": kind_def.get("created_by", "create_feature"),
            "types": {t: {"target": ts["target"], "settings": {k: v[1] for k, v in ts["settings"].items()}}
                      for t, ts in kind_def["types"].items()},
        })
    return {"kinds": kinds}


def list_project_templates(s, args):
    return {"templates": copy.deepcopy(model.PROJECT_TEMPLATES)}


def get_default_solid(s, args):
    p = _project(s, args)
    return {"project": p["name"], "material": p["default_solid"], "properties": copy.deepcopy(model.edb_entry("solids", p["default_solid"]))}


def get_material_priority(s, args):
    p = _project(s, args)
    return {"project": p["name"], "order": list(p["material_priority"])}


def list_result_parameters(s, args):
    p = _project(s, args)
    return {"project": p["name"], "available": p["results"] is not None, "parameters": copy.deepcopy(model.RESULT_PARAMETERS)}


def get_goal_results(s, args):
    p = _project(s, args)
    res = p["results"]
    if res is None:
        raise _no_results(p)
    goals = res["goals"]
    wanted = args.get("goals")
    if wanted:
        known = {g["name"] for g in goals}
        for name in wanted:
            if name not in known:
                raise errors.not_found(f"No goal results for '{name}'.", "Goals with results: " + ", ".join(sorted(known)) + ".")
        goals = [g for g in goals if g["name"] in wanted]
    return {"project": p["name"], "finished": res["finished"], "iterations": res["iterations"], "goals": copy.deepcopy(goals)}


def view_plot(s, args):
    doc = s.require_document()
    p = s.project()
    name = args.get("plot")
    if not name:
        picture = png.model_view()
        return {"view": "model", "document": doc["name"], "project": p["name"], "width": 96, "height": 64,
                "image_data_url": png.data_url(picture)}
    feat = s.feature(p, name)
    if feat is None or feat["kind"] not in ("goals_plot", "cut_plot", "surface_plot"):
        plots = [f["name"] for f in p["features"] if f["kind"].endswith("_plot")]
        raise errors.not_found(f"No plot named '{name}' in project '{p['name']}'.",
                               ("Plots: " + ", ".join(plots) + ".") if plots else "Create one first (create_cut_plot, create_surface_plot, create_goals_plot).")
    if p["results"] is None:
        raise _no_results(p)
    seed = sum(ord(c) for c in name) + p["results"]["iterations"]
    picture = png.plot_view(feat["kind"], seed)
    return {"plot": name, "kind": feat["kind"], "project": p["name"], "width": 96, "height": 64,
            "image_data_url": png.data_url(picture)}


READS = [
    ("session_status", "Read whether QUORIN is attached, its version, the open model and the projects.", obj({}), session_status),
    ("project_overview", "Read a project's settings, features and result state in one overview.", obj(dict(PROJECT_ARG)), project_overview),
    ("get_mesh_settings", "Read the global mesh settings and the generated mesh, if any.", obj(dict(PROJECT_ARG)), get_mesh_settings),
    ("get_calculation_control", "Read the calculation control options (iterations, travels, goal convergence).", obj(dict(PROJECT_ARG)), get_calculation_control),
    ("list_components", "List the model's components with their materials and faces; filter by a name part.",
     obj({"filter": text("Part of a component or face name.")}), list_components),
    ("resolve_geometry", "Find components and faces whose names contain all words of a query; answers a selector for write tools.",
     obj({"query": text("Words to look for, e.g. 'inlet face'.", min_length=1),
          "kind": text("What to look for.", enum=["any", "component", "face"])}, ["query"]), resolve_geometry),
    ("highlight_geometry", "Select and highlight geometry in the QUORIN window; a null selector clears the highlight.",
     obj({"selector": dict(SELECTOR, type=["object", "null"])}, ["selector"]), highlight_geometry),
    ("list_features", "List the features (boundary conditions, heat sources, goals, materials, plots) of a project.",
     obj(dict(PROJECT_ARG, kind=text("Only features of this kind."))), list_features),
    ("read_feature", "Read one feature's settings and target.", obj(dict(PROJECT_ARG, name=text("Feature name.", min_length=1)), ["name"]), read_feature),
    ("search_edb", "Search the engineering database for fluids, solids and fans by name.",
     obj({"query": text("Part of a material name; empty lists the category."),
          "category": text("Category to search.", enum=["all", "fluids", "solids", "fans"])}), search_edb),
    ("list_feature_kinds", "List the feature kinds and types that can be created, with their settings.", obj({}), list_feature_kinds),
    ("list_project_templates", "List the templates a new project can start from.", obj({}), list_project_templates),
    ("view_plot", "Show a results plot (or the model view when no plot is named) and capture the QUORIN window.",
     obj({"plot": text("Plot name; leave out for the model view.")}), view_plot),
    ("get_units", "Read the display units of a project (tool values are always SI).", obj(dict(PROJECT_ARG)), get_units),
    ("get_model_extent", "Read the model's bounding box in metres.", obj({}), get_model_extent),
    ("get_goal_results", "Read the goal values of the last calculation.",
     obj(dict(PROJECT_ARG, goals=texts("Only these goals."))), get_goal_results),
    ("get_default_solid", "Read the default solid material of a project.", obj(dict(PROJECT_ARG)), get_default_solid),
    ("get_material_priority", "Read the order in which solid materials win where components overlap.", obj(dict(PROJECT_ARG)), get_material_priority),
    ("list_result_parameters", "List the physical parameters available for plots and goals.", obj(dict(PROJECT_ARG)), list_result_parameters),
]

for _name, _summary, _params, _run in READS:
    register(ReadTool(_name, _summary, _params, _run))
