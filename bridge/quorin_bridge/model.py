"""The simulated QUORIN session: installations, model files, the open document
with its projects, the engineering database and the solver.

Everything here is deterministic: the same requests in the same order give the
same answers. The one exception is how far a calculation has come when it is
stopped, which depends on the wall clock.
"""

import copy
import json
import os
import threading

from . import errors

DEFAULT_PID = 4242

# Names a file that keeps the simulated QUORIN's files and open model between
# bridge starts; unset, every start begins from the same session.
STATE_ENV_VAR = "QUORIN_BRIDGE_STATE"

INSTALLATIONS = [
    {"progid": "Quorin.Application.2025", "label": "QUORIN 2025 SP1", "version": "QUORIN 2025 SP1 (34.1.0)"},
    {"progid": "Quorin.Application.2024", "label": "QUORIN 2024 SP3", "version": "QUORIN 2024 SP3 (33.3.2)"},
]

ENCLOSURE_PATH = "C:\\Models\\Enclosure\\enclosure.sldasm"
HEATSINK_PATH = "C:\\Models\\HeatSink\\heatsink.sldprt"

# The engineering database: (category, name) -> properties.
EDB = [
    {"category": "fluids", "name": "Air", "density_kg_m3": 1.204, "conductivity_w_mk": 0.0257, "specific_heat_j_kgk": 1005.0},
    {"category": "fluids", "name": "Water", "density_kg_m3": 998.2, "conductivity_w_mk": 0.598, "specific_heat_j_kgk": 4182.0},
    {"category": "fluids", "name": "Nitrogen", "density_kg_m3": 1.165, "conductivity_w_mk": 0.0259, "specific_heat_j_kgk": 1040.0},
    {"category": "fluids", "name": "Ethylene Glycol 50%", "density_kg_m3": 1071.0, "conductivity_w_mk": 0.38, "specific_heat_j_kgk": 3300.0},
    {"category": "solids", "name": "Aluminum 6061", "density_kg_m3": 2700.0, "conductivity_w_mk": 167.0, "specific_heat_j_kgk": 896.0},
    {"category": "solids", "name": "Copper", "density_kg_m3": 8933.0, "conductivity_w_mk": 401.0, "specific_heat_j_kgk": 385.0},
    {"category": "solids", "name": "Steel (Mild)", "density_kg_m3": 7850.0, "conductivity_w_mk": 52.0, "specific_heat_j_kgk": 486.0},
    {"category": "solids", "name": "ABS", "density_kg_m3": 1050.0, "conductivity_w_mk": 0.19, "specific_heat_j_kgk": 1400.0},
    {"category": "solids", "name": "FR4", "density_kg_m3": 1850.0, "conductivity_w_mk": 0.3, "specific_heat_j_kgk": 1100.0},
    {"category": "solids", "name": "Silicon", "density_kg_m3": 2330.0, "conductivity_w_mk": 148.0, "specific_heat_j_kgk": 712.0},
    {"category": "fans", "name": "Axial 40x40x10 12V", "max_flow_m3_s": 0.0035, "max_pressure_pa": 45.0},
    {"category": "fans", "name": "Axial 60x60x25 12V", "max_flow_m3_s": 0.0098, "max_pressure_pa": 62.0},
]

PROJECT_TEMPLATES = [
    {"name": "Default internal", "description": "Internal flow of air, gravity off, level 3 mesh."},
    {"name": "Default external", "description": "External flow of air, gravity on, level 3 mesh."},
    {"name": "Electronics cooling", "description": "Internal flow of air, heat conduction in solids, level 4 mesh."},
]

RESULT_PARAMETERS = [
    {"name": "Temperature (Fluid)", "unit": "K"},
    {"name": "Temperature (Solid)", "unit": "K"},
    {"name": "Pressure", "unit": "Pa"},
    {"name": "Velocity", "unit": "m/s"},
    {"name": "Heat Flux", "unit": "W/m^2"},
]

UNIT_CHOICES = {
    "system": ["SI", "CGS", "IPS", "USA"],
    "length": ["m", "mm", "cm", "in"],
    "temperature": ["K", "°C", "°F"],
    "pressure": ["Pa", "kPa", "bar", "psi"],
    "velocity": ["m/s", "km/h", "ft/s"],
    "power": ["W", "kW", "BTU/h"],
}


def edb_entry(category, name):
    for entry in EDB:
        if entry["category"] == category and entry["name"] == name:
            return entry
    return None


def _face(component, label, area):
    return {"id": f"{component}/{label}", "label": label, "area_m2": area}


def _component(name, material, faces, bbox):
    return {
        "name": name,
        "type": "part",
        "material": material,
        "faces": [_face(name, label, area) for label, area in faces],
        "bbox_m": bbox,
    }


def _default_project(name, template):
    external = template == "Default external"
    return {
        "name": name,
        "units": {"system": "SI", "length": "mm", "temperature": "°C", "pressure": "Pa", "velocity": "m/s", "power": "W"},
        "general": {
            "analysis_type": "external" if external else "internal",
            "fluids": ["Air"],
            "flow_type": "laminar_and_turbulent",
            "heat_conduction_in_solids": template != "Default internal",
            "time_dependent": False,
            "gravity": external,
            "gravity_vector_m_s2": [0.0, -9.81, 0.0],
        },
        "ambient": {
            "pressure_pa": 101325.0,
            "temperature_k": 293.2,
            "velocity_m_s": [0.0, 0.0, 0.0],
            "turbulence_intensity_pct": 2.0,
            "solid_temperature_k": 293.2,
        },
        "domain": None,  # filled from the model extent when the project is made
        "mesh": {"level": 4 if template == "Electronics cooling" else 3, "min_gap_size_m": 0.002, "min_wall_thickness_m": 0.001, "refine_solids": False},
        "calculation": {"max_iterations": 400, "max_travels": 4.0, "finish_on_goals_converged": True, "save_every_iterations": 0},
        "default_solid": "Aluminum 6061",
        "material_priority": ["Copper", "Aluminum 6061", "FR4", "ABS"],
        "disabled": [],
        "features": [],
        "mesh_result": None,
        "results": None,
    }


def _feature(name, kind, kind_type, settings, selector=None):
    return {"name": name, "kind": kind, "type": kind_type, "settings": settings, "target": selector}


def _domain_around(extent, cooling):
    """A box around the model extent; natural convection needs room above the model."""
    size = [extent["xmax"] - extent["xmin"], extent["ymax"] - extent["ymin"], extent["zmax"] - extent["zmin"]]
    if cooling == "natural":
        pad = [size[0] * 0.5, size[1] * 0.5, size[2] * 0.5]
        top = size[1] * 2.0
    else:
        pad = [size[0] * 1.0, size[1] * 0.5, size[2] * 0.5]
        top = size[1] * 0.5
    r = lambda v: round(v, 6)
    return {
        "xmin": r(extent["xmin"] - pad[0]), "xmax": r(extent["xmax"] + pad[0]),
        "ymin": r(extent["ymin"] - pad[1]), "ymax": r(extent["ymax"] + top),
        "zmin": r(extent["zmin"] - pad[2]), "zmax": r(extent["zmax"] + pad[2]),
    }


def enclosure_model():
    extent = {"xmin": -0.1, "xmax": 0.1, "ymin": 0.0, "ymax": 0.08, "zmin": -0.075, "zmax": 0.075}
    comps = [
        _component("Enclosure", "ABS", [("Outer Walls", 0.0892), ("Inner Walls", 0.0815)], [-0.1, 0.0, -0.075, 0.1, 0.08, 0.075]),
        _component("Inlet Lid", "ABS", [("Inner Face", 0.0012), ("Outer Face", 0.0012)], [-0.1, 0.02, -0.02, -0.097, 0.06, 0.02]),
        _component("Outlet Lid", "ABS", [("Inner Face", 0.0012), ("Outer Face", 0.0012)], [0.097, 0.02, -0.02, 0.1, 0.06, 0.02]),
        _component("PCB", "FR4", [("Top", 0.0216), ("Bottom", 0.0216)], [-0.09, 0.005, -0.06, 0.09, 0.0066, 0.06]),
        _component("Chip U1", "Silicon", [("Top", 0.0004), ("Sides", 0.00024)], [-0.03, 0.0066, -0.01, -0.01, 0.0096, 0.01]),
        _component("Chip U2", "Silicon", [("Top", 0.000225), ("Sides", 0.00018)], [0.02, 0.0066, -0.0075, 0.035, 0.0096, 0.0075]),
        _component("Heat Sink", "Aluminum 6061", [("Base", 0.0016), ("Fins", 0.0288)], [-0.04, 0.0096, -0.02, 0.0, 0.0346, 0.02]),
    ]
    forced = _default_project("Forced convection", "Electronics cooling")
    forced["domain"] = dict(extent)
    forced["features"] = [
        _feature("Inlet Velocity 1", "boundary_condition", "inlet_velocity",
                 {"velocity_m_s": 2.0, "temperature_k": 293.2}, {"faces": ["Inlet Lid/Inner Face"]}),
        _feature("Environment Pressure 1", "boundary_condition", "environment_pressure",
                 {"pressure_pa": 101325.0, "temperature_k": 293.2}, {"faces": ["Outlet Lid/Inner Face"]}),
        _feature("Chip Power U1", "heat_source", "volume", {"power_w": 5.0}, {"components": ["Chip U1"]}),
        _feature("Chip Power U2", "heat_source", "volume", {"power_w": 3.0}, {"components": ["Chip U2"]}),
        _feature("Heat Sink Material", "solid_material", "material", {"material": "Aluminum 6061"}, {"components": ["Heat Sink"]}),
        _feature("PCB Material", "solid_material", "material", {"material": "FR4"}, {"components": ["PCB"]}),
        _feature("GG Max Temperature (Solid)", "goal", "global", {"parameter": "Temperature (Solid)", "statistic": "max"}),
        _feature("SG Av Pressure Inlet", "goal", "surface", {"parameter": "Pressure", "statistic": "avg"}, {"faces": ["Inlet Lid/Inner Face"]}),
        _feature("VG Max Temperature U1", "goal", "volume", {"parameter": "Temperature (Solid)", "statistic": "max"}, {"components": ["Chip U1"]}),
    ]
    natural = _default_project("Natural convection", "Default external")
    natural["domain"] = _domain_around(extent, "natural")
    natural["disabled"] = ["Inlet Lid", "Outlet Lid"]
    natural["features"] = [
        _feature("Chip Power U1", "heat_source", "volume", {"power_w": 5.0}, {"components": ["Chip U1"]}),
        _feature("Chip Power U2", "heat_source", "volume", {"power_w": 3.0}, {"components": ["Chip U2"]}),
        _feature("GG Max Temperature (Solid)", "goal", "global", {"parameter": "Temperature (Solid)", "statistic": "max"}),
    ]
    baseline = _default_project("Baseline", "Default internal")
    baseline["domain"] = dict(extent)
    return {
        "name": "enclosure",
        "components": comps,
        "extent": extent,
        "projects": [forced, natural, baseline],
        "active": "Forced convection",
    }


def heatsink_model():
    extent = {"xmin": -0.03, "xmax": 0.03, "ymin": 0.0, "ymax": 0.025, "zmin": -0.03, "zmax": 0.03}
    comps = [_component("Heat Sink", "Aluminum 6061", [("Base", 0.0036), ("Fins", 0.0412)], [-0.03, 0.0, -0.03, 0.03, 0.025, 0.03])]
    default = _default_project("Default", "Default external")
    default["domain"] = _domain_around(extent, "natural")
    return {"name": "heatsink", "components": comps, "extent": extent, "projects": [default], "active": "Default"}


def new_project(model, name, template):
    project = _default_project(name, template)
    if project["general"]["analysis_type"] == "external":
        project["domain"] = _domain_around(model["extent"], "natural")
    else:
        project["domain"] = dict(model["extent"])
    return project


def domain_around(extent, cooling):
    return _domain_around(extent, cooling)


class SolverRun:
    """One calculation in flight; the worker thread of the apply waits on `done`."""

    def __init__(self, project_name, duration_s, iterations):
        self.project_name = project_name
        self.duration_s = duration_s
        self.iterations = iterations
        self.stop_requested = threading.Event()
        self.save_on_stop = True
        self.done = threading.Event()
        self.outcome = None  # "finished" or "stopped"
        self.iteration_reached = 0
        self.saved = False


class Session:
    """The simulated QUORIN process and the bridge's attachment to it.

    One lock serialises every access, as QUORIN's automation interface would
    serve one call at a time; the calculation runs beside it.
    """

    def __init__(self, pid=0, progid="", solve_seconds=3.0, state_path=None):
        self.lock = threading.RLock()
        self.quorin_pid = pid if pid else DEFAULT_PID
        self.progid = progid or INSTALLATIONS[0]["progid"]
        self.solve_seconds = solve_seconds
        self.attached = False
        self.lost = False
        self.files = {ENCLOSURE_PATH: enclosure_model(), HEATSINK_PATH: heatsink_model()}
        self.document = copy.deepcopy(self.files[ENCLOSURE_PATH])
        self.document_path = ENCLOSURE_PATH
        self.modified = False
        self.highlighted = []
        self.solver = None
        # Where the simulated QUORIN keeps its files and open model between
        # bridge starts, as the real QUORIN outlives the bridge that drives it.
        self.state_path = state_path
        if state_path:
            self._load_state()

    # --- a QUORIN that outlives the bridge ----------------------------------

    def _load_state(self):
        try:
            with open(self.state_path, "r", encoding="utf-8") as f:
                raw = json.load(f)
        except FileNotFoundError:
            return
        except (OSError, ValueError) as exc:
            raise errors.BridgeFault("internal", f"The saved QUORIN state {self.state_path} is unreadable: {exc}", None)
        self.files = raw["files"]
        self.document = raw["document"]
        self.document_path = raw["document_path"]
        self.modified = raw["modified"]

    def persist(self):
        """Writes the files and the open model to the state file (when there is one), whole or not at all."""
        if not self.state_path:
            return
        state = {"files": self.files, "document": self.document, "document_path": self.document_path,
                 "modified": self.modified}
        tmp = self.state_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(state, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.state_path)

    # --- installation and attachment -------------------------------------

    def installation(self):
        for inst in INSTALLATIONS:
            if inst["progid"] == self.progid:
                return inst
        return None

    def status(self):
        if not self.attached:
            reason = "The bridge is not attached to QUORIN."
            if self.lost:
                reason = "The connection to QUORIN was lost."
            return {"connected": False, "reason": {"code": "disconnected" if self.lost else "not_attached", "message": reason}}
        doc = self.document
        return {
            "connected": True,
            "quorin_version": self.installation()["version"],
            "progid": self.progid,
            "pid": self.quorin_pid,
            "document": self.document_path if doc else None,
            "modified": self.modified if doc else False,
            "active_project": doc["active"] if doc else None,
            "projects": [p["name"] for p in doc["projects"]] if doc else [],
            "solving": self.solving(),
        }

    def attach(self, pid):
        inst = self.installation()
        if inst is None:
            self.attached = False
            return {"connected": False, "reason": {"code": "not_installed",
                    "message": f"No QUORIN installation is registered as '{self.progid}'."}}
        if pid not in (0, self.quorin_pid):
            self.attached = False
            return {"connected": False, "reason": {"code": "no_process",
                    "message": f"No QUORIN process with id {pid} is running."}}
        self.attached = True
        self.lost = False
        return self.status()

    def lose_connection(self):
        self.attached = False
        self.lost = True

    def require_attached(self):
        if not self.attached:
            raise errors.disconnected() if self.lost else errors.not_running()

    # --- document and projects -------------------------------------------

    def require_document(self):
        self.require_attached()
        if self.document is None:
            raise errors.no_document()
        return self.document

    def project(self, name=None):
        doc = self.require_document()
        wanted = doc["active"] if name is None else name
        for project in doc["projects"]:
            if project["name"] == wanted:
                return project
        names = ", ".join(p["name"] for p in doc["projects"])
        raise errors.not_found(f"No project named '{wanted}'.", f"Projects of this model: {names}.")

    def find_project(self, name):
        if self.document is None:
            return None
        for project in self.document["projects"]:
            if project["name"] == name:
                return project
        return None

    def component(self, name):
        for comp in self.require_document()["components"]:
            if comp["name"] == name:
                return comp
        return None

    def face(self, face_id):
        for comp in self.require_document()["components"]:
            for face in comp["faces"]:
                if face["id"] == face_id:
                    return comp, face
        return None

    def resolve(self, selector):
        """The entities a selector names, or not_found naming the first unknown one."""
        if selector is None:
            return []
        entities = []
        for name in selector.get("components", []):
            comp = self.component(name)
            if comp is None:
                known = ", ".join(c["name"] for c in self.document["components"])
                raise errors.not_found(f"No component named '{name}'.", f"Components: {known}.")
            entities.append({"type": "component", "id": name})
        for face_id in selector.get("faces", []):
            if self.face(face_id) is None:
                raise errors.not_found(f"No face '{face_id}'.", "Use resolve_geometry or list_components to find face ids.")
            entities.append({"type": "face", "id": face_id})
        return entities

    def feature(self, project, name):
        for feat in project["features"]:
            if feat["name"] == name:
                return feat
        return None

    def mark_modified(self):
        self.modified = True

    # --- solver ------------------------------------------------------------

    def solving(self):
        return self.solver is not None and not self.solver.done.is_set()


def env_solve_seconds():
    raw = os.environ.get("QUORIN_BRIDGE_SOLVE_SECONDS", "")
    try:
        value = float(raw)
        if value >= 0 and value == value and value != float("inf"):
            return value
    except ValueError:
        pass
    return 3.0
