// Data type names as graph documents write them: "flow", "wildcard/{i}", a scalar name ("f64",
// "ros2/std_msgs/msg/String") and the containers "option<…>" and "array<…>". Read with the same
// rules as the agent, so that two sockets are of one type here exactly when they are there.

const segment = /^[A-Za-z0-9_-]+$/;

function validPath(name) {
  return name.length > 0 && name.split("/").every((s) => segment.test(s));
}

// {kind: "flow"} | {kind: "wildcard", index, container} | {kind: "concrete", name, container},
// or null when the text is no type name.
export function parseType(text) {
  if (typeof text !== "string") return null;
  const lt = text.indexOf("<");
  let name = lt < 0 ? text : text.slice(0, lt);
  let container = "single";
  if (lt >= 0) {
    const rest = text.slice(lt + 1);
    if (rest.length > 0 && rest.endsWith(">")) {
      if (name === "array" || name === "option") container = name;
      else return null;
      name = rest.slice(0, -1);
    }
  }
  if (!validPath(name)) return null;
  if (name === "flow") return container === "single" ? { kind: "flow" } : null;
  if (name === "wildcard") return { kind: "wildcard", index: 0, container };
  if (name.length > 9 && name.startsWith("wildcard/")) {
    const digits = name.slice(9);
    if (!/^[0-9]+$/.test(digits) || Number(digits) > 255) return null;
    return { kind: "wildcard", index: Number(digits), container };
  }
  if (name === "float") name = "f64";
  if (name === "integer") name = "i64";
  return { kind: "concrete", name, container };
}

export function formatType(t) {
  if (t.kind === "flow") return "flow";
  const base = t.kind === "wildcard" ? `wildcard/${t.index}` : t.name;
  return t.container === "single" ? base : `${t.container}<${base}>`;
}

// The text the agent compares: "float" and "f64" are one type. Unreadable texts stay as they are.
export function normaliseType(text) {
  const t = parseType(text);
  return t ? formatType(t) : text;
}

export const isFlow = (text) => text === "flow";

// The scalar part of a concrete type name ("array<vec3>" -> "vec3"), or null.
export function scalarOf(text) {
  const t = parseType(text);
  return t && t.kind === "concrete" ? t.name : null;
}

export function withContainer(scalar, container) {
  return container === "single" ? scalar : `${container}<${scalar}>`;
}
