// The developer diagrams. The Help documents address them by short names;
// the page build gives each file a content-hashed name, so the Help page
// resolves the short names through this map.
import architecture from "../assets/architecture.svg";
import knowledge from "../assets/knowledge.svg";
import turnFlow from "../assets/turn-flow.svg";

export const diagrams: Readonly<Record<string, string>> = {
  "assets/architecture.svg": architecture,
  "assets/knowledge.svg": knowledge,
  "assets/turn-flow.svg": turnFlow,
};
