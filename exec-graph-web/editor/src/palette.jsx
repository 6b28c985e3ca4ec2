// The node palette: the catalogue's category tree, and a search over node names, labels,
// descriptions and categories. Click (or Enter on the highlighted entry) adds the node in the
// middle of the canvas; dragging an entry onto the canvas puts it where it is dropped.
import { useMemo, useRef, useState } from "react";
import { addNode } from "./editing.js";
import { searchNodes } from "./search.js";
import { useApp } from "./store.js";

export const dragType = "application/x-vantorel-node";

function Entry({ def, active, onAdd }) {
  const cat = useApp((s) => s.catalogue);
  const theme = cat.theme(def.theme);
  return (
    <li className={`entry ${active ? "active" : ""} ${def.deprecated ? "deprecated" : ""}`} draggable
      data-type={def.type}
      title={`${def.type}${def.helpText ? "\n" + def.helpText : ""}${def.deprecated ? "\n" + def.deprecated : ""}`}
      onClick={() => onAdd(def.type)}
      onDragStart={(e) => {
        e.dataTransfer.setData(dragType, def.type);
        e.dataTransfer.effectAllowed = "copy";
      }}>
      <span className="swatch" style={{ background: theme.background, borderColor: theme.border }} />
      <span className="entry-label">{def.label}</span>
      <span className="entry-type">{def.type}</span>
    </li>
  );
}

function Category({ node, path, byCategory, onAdd, open, toggle }) {
  const here = path ? `${path}/${node.name}` : node.name;
  const entries = byCategory.get(here) || [];
  const isOpen = open.has(here);
  const count = countIn(node, here, byCategory);
  return (
    <li className="category">
      <button className="category-name" aria-expanded={isOpen} title={node.description || undefined} onClick={() => toggle(here)}>
        <span className="caret">{isOpen ? "▾" : "▸"}</span>{node.name}<span className="count">{count}</span>
      </button>
      {isOpen && (
        <ul>
          {node.children.map((c) => <Category key={c.name} node={c} path={here} byCategory={byCategory} onAdd={onAdd} open={open} toggle={toggle} />)}
          {entries.map((s) => <Entry key={s.type} def={s} onAdd={onAdd} />)}
        </ul>
      )}
    </li>
  );
}

function countIn(node, here, byCategory) {
  let n = (byCategory.get(here) || []).length;
  for (const c of node.children) n += countIn(c, `${here}/${c.name}`, byCategory);
  return n;
}

export function Palette() {
  const cat = useApp((s) => s.catalogue);
  const readOnly = useApp((s) => !s.doc || s.doc.readOnly);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const [open, setOpen] = useState(() => new Set());
  const list = useRef(null);

  const byCategory = useMemo(() => {
    const m = new Map();
    for (const n of cat.nodeList) {
      if (!m.has(n.category)) m.set(n.category, []);
      m.get(n.category).push(n);
    }
    for (const v of m.values()) v.sort((a, b) => a.label.localeCompare(b.label));
    return m;
  }, [cat]);

  const q = query.trim().toLowerCase();
  const found = useMemo(() => searchNodes(cat.nodeList, q), [cat, q]);

  const onAdd = (type) => {
    if (readOnly) return;
    addNode(type);
  };
  const toggle = (path) => setOpen((o) => {
    const n = new Set(o);
    n.has(path) ? n.delete(path) : n.add(path);
    return n;
  });

  return (
    <div className="palette">
      <input className="search" type="search" placeholder="Search nodes (name, description)…" value={query} aria-label="Search nodes"
        onChange={(e) => {
          setQuery(e.target.value);
          setActive(0);
        }}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown") setActive((a) => Math.min(a + 1, found.length - 1));
          else if (e.key === "ArrowUp") setActive((a) => Math.max(a - 1, 0));
          else if (e.key === "Enter" && found[active]) onAdd(found[active].type);
          else if (e.key === "Escape") setQuery("");
          else return;
          e.preventDefault();
          requestAnimationFrame(() => {
            const el = list.current && list.current.querySelector(".entry.active");
            if (el) el.scrollIntoView({ block: "nearest" });
          });
        }} />
      {readOnly && <p className="hint small">Open a stored graph to add nodes.</p>}
      <ul className="tree" ref={list}>
        {q
          ? found.length
            ? found.map((s, i) => <Entry key={s.type} def={s} active={i === active} onAdd={onAdd} />)
            : <li className="hint">No node matches "{query}".</li>
          : cat.categories.map((c) => <Category key={c.name} node={c} path="" byCategory={byCategory} onAdd={onAdd} open={open} toggle={toggle} />)}
      </ul>
    </div>
  );
}
