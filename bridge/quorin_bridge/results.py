"""Simulated calculation results: goal values that follow the project's setup,
so that a change (more power, faster inlet) moves them the way one expects."""

UNITS = {"Temperature (Fluid)": "K", "Temperature (Solid)": "K", "Pressure": "Pa", "Velocity": "m/s", "Heat Flux": "W/m^2"}
SHARE = {"max": 1.0, "avg": 0.45, "min": 0.05}


def _inlet_velocity(project, components_by_face):
    for feat in project["features"]:
        if feat["kind"] != "boundary_condition":
            continue
        st = feat["settings"]
        if feat["type"] == "inlet_velocity":
            return st["velocity_m_s"]
        if feat["type"] == "inlet_volume_flow":
            return st["volume_flow_m3_s"] / 0.0012
        if feat["type"] == "inlet_mass_flow":
            return st["mass_flow_kg_s"] / (1.204 * 0.0012)
    return 0.0


def compute_goal_values(model, project, iterations, finished):
    """Goal results as QUORIN's goal table would list them."""
    disabled = set(project["disabled"])
    powers = {}
    for feat in project["features"]:
        if feat["kind"] == "heat_source" and feat["target"]:
            for comp in feat["target"].get("components", []):
                if comp not in disabled:
                    powers[comp] = powers.get(comp, 0.0) + feat["settings"]["power_w"]
            for face in feat["target"].get("faces", []):
                comp = face.split("/", 1)[0]
                if comp not in disabled:
                    powers[comp] = powers.get(comp, 0.0) + feat["settings"]["power_w"]
    total = sum(powers.values())
    v = _inlet_velocity(project, None)
    external = project["general"]["analysis_type"] == "external"
    if v > 0:
        resistance = 6.0 / (0.3 + v)
    elif external and project["general"]["gravity"]:
        resistance = 9.0
    else:
        resistance = 25.0  # no flow at all: conduction only
    resistance *= 1.0 + 0.02 * (4 - project["mesh"]["level"])
    if not finished:
        resistance *= 0.9  # a run stopped early has not reached the steady state
    t_amb = project["ambient"]["temperature_k"]
    p_amb = project["ambient"]["pressure_pa"]
    goals = []
    for feat in project["features"]:
        if feat["kind"] != "goal":
            continue
        param = feat["settings"]["parameter"]
        share = SHARE[feat["settings"]["statistic"]]
        local = 0.0
        if feat["target"]:
            for comp in feat["target"].get("components", []):
                local += powers.get(comp, 0.0) * 2.0
        if param.startswith("Temperature"):
            rise = total * resistance * share + local * share
            if param == "Temperature (Fluid)":
                rise *= 0.4
            value = t_amb + rise
        elif param == "Pressure":
            value = p_amb + 0.5 * 1.204 * v * v * 3.2 * (share / 0.45 if share else 0.0)
        elif param == "Velocity":
            value = v * 1.8 * share if v > 0 else 0.05 * share * (total ** 0.5)
        else:
            value = total / 0.0816 * share
        goals.append({
            "name": feat["name"],
            "parameter": param,
            "statistic": feat["settings"]["statistic"],
            "value": round(value, 4),
            "unit": UNITS[param],
            "converged": finished,
        })
    return {"iterations": iterations, "finished": finished, "goals": goals}
