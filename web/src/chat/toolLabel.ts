// One short sentence per tool call, drawn from the tool's name and the
// call's arguments. The arguments themselves are never shown.
import { fileName } from "@/lib/format";

type Args = Record<string, unknown>;

function text(v: unknown): string {
  if (v === undefined || v === null) return "";
  if (typeof v === "string") return v;
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

/** Present and not empty: also not false, zero or null. */
function nonEmpty(v: unknown): boolean {
  return v !== undefined && v !== null && v !== false && v !== 0 && v !== "" && !Number.isNaN(v);
}

const FIXED: Record<string, string> = {
  session_status: "Checking the QUORIN session",
  project_overview: "Reading project settings",
  get_calculation_control: "Reading calculation control options",
  get_units: "Reading display units",
  get_default_solid: "Reading default solid material",
  get_model_extent: "Measuring the model size",
  resolve_geometry: "Resolving geometry",
  highlight_geometry: "Highlighting geometry in QUORIN",
  list_feature_kinds: "Checking which features can be created",
  set_units: "Preparing display unit changes",
  run_solver: "Preparing a solver run",
  generate_mesh: "Preparing mesh generation (no solve)",
  stop_solver: "Stopping the calculation",
};

const WITH_ARGS: Record<string, (a: Args) => string> = {
  search_docs: (a) => "Searching the QUORIN documentation" + (nonEmpty(a.query) ? ` for “${text(a.query)}”` : ""),
  search_edb: (a) => "Searching the engineering database" + (nonEmpty(a.query) ? ` for “${text(a.query)}”` : ""),
  list_components: (a) =>
    nonEmpty(a.filter) ? `Finding components matching “${text(a.filter)}”` : "Reading the component tree",
  list_features: (a) => (nonEmpty(a.kind) ? `Listing ${text(a.kind)} features` : "Listing features"),
  read_feature: (a) => `Reading feature “${text(a.name)}”`,
  create_feature: (a) =>
    "Preparing a new " + (a.kind === undefined || a.kind === null ? "feature" : text(a.kind)).replaceAll("_", " "),
  update_feature: (a) => `Preparing changes to “${text(a.name)}”`,
  remove_feature: (a) => `Preparing to delete “${text(a.name)}”`,
  create_project: (a) => "Preparing a new project" + (nonEmpty(a.name) ? ` “${text(a.name)}”` : ""),
  activate_project: (a) => `Preparing to switch to “${text(a.name)}”`,
  delete_project: (a) => `Preparing to delete project “${text(a.name)}”`,
  rename_project: (a) =>
    nonEmpty(a.new_name)
      ? `Renaming project “${text(a.name)}” to “${text(a.new_name)}”`
      : `Renaming project “${text(a.name)}”`,
  view_plot: (a) => (nonEmpty(a.plot) ? `Showing and capturing “${text(a.plot)}”` : "Capturing the QUORIN view"),
  fit_computational_domain: (a) =>
    "Preparing a computational domain for " + (a.cooling === "natural" ? "natural convection" : "forced flow"),
  set_default_solid: (a) => `Preparing to set default solid to “${text(a.material)}”`,
  open_model: (a) =>
    "Preparing to open " + (a.path === undefined || a.path === null ? "a model" : fileName(text(a.path))),
  save_model: (a) => (nonEmpty(a.path) ? "Preparing to save as " + fileName(text(a.path)) : "Preparing to save the model"),
  close_model: (a) => (nonEmpty(a.save) ? "Preparing to save and close the model" : "Preparing to close the model"),
};

// The sixteen names whose label follows the words of the name.
const PATTERNS: Array<[string, string[], (rest: string) => string]> = [
  ["get_", ["get_mesh_settings", "get_goal_results", "get_material_priority"], (r) => `Reading ${r}`],
  ["list_", ["list_project_templates", "list_result_parameters"], (r) => `Listing ${r}`],
  [
    "set_",
    [
      "set_general_settings",
      "set_ambient_conditions",
      "set_global_mesh",
      "set_calculation_control",
      "set_computational_domain",
      "set_component_control",
      "set_material_priority",
    ],
    (r) => `Preparing ${r} changes`,
  ],
  [
    "create_",
    ["create_network_assembly", "create_goals_plot", "create_cut_plot", "create_surface_plot"],
    (r) => `Preparing a ${r}`,
  ],
];

export function toolLabel(name: string, args: unknown): string {
  const a: Args = args !== null && typeof args === "object" && !Array.isArray(args) ? (args as Args) : {};
  // Own keys only: a tool named "constructor" is just a name.
  if (Object.hasOwn(FIXED, name)) return FIXED[name];
  if (Object.hasOwn(WITH_ARGS, name)) return WITH_ARGS[name](a);
  for (const [prefix, names, label] of PATTERNS) {
    if (names.includes(name)) return label(name.slice(prefix.length).replaceAll("_", " "));
  }
  return name.replaceAll("_", " ");
}
