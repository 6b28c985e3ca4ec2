// The selected node in detail: what it does, each pin with its type (a choice where the node
// type leaves it open), its constant inputs, and room for one more (or one less) pin where the
// node type has a repeatable pin.
import { Fragment } from "react";
import { pinAt } from "./catalogue.js";
import { ValueControl } from "./controls.jsx";
import { stringify } from "./json.js";
import { addSocket, freeSocket, removeSocket, setSocketType, variadicInfo } from "./connect.js";
import { deleteSelection } from "./editing.js";
import { edgesAt, nodeById, setInput } from "./model.js";
import { edit, notify, useApp } from "./store.js";
import { parseType, withContainer } from "./types.js";

function TypeChoice({ cat, graph, node, input, index, socket }) {
  const free = freeSocket(graph, cat, node, input, index);
  if (!free || socket.valueType === "flow") return <code className="type">{socket.valueType}</code>;
  const t = parseType(socket.valueType);
  const scalar = t && t.kind === "concrete" ? t.name : "";
  const container = t && t.kind !== "flow" ? t.container : "single";
  const anyContainer = free.pin.container === "any";
  const choose = (s, c) => {
    if (!s) return;
    const r = setSocketType(graph, cat, node.id, input, index, withContainer(s, c));
    if (r.error) notify(r.error, "error");
    else edit(() => r.graph);
  };
  return (
    <span className="type-choice">
      {anyContainer && (
        <select aria-label={`${socket.label} container`} value={container} onChange={(e) => choose(scalar, e.target.value)} disabled={!scalar}>
          <option value="single">one</option>
          <option value="option">option</option>
          <option value="array">array</option>
        </select>
      )}
      <select aria-label={`${socket.label} type`} value={scalar} onChange={(e) => choose(e.target.value, container)}>
        {!scalar && <option value="">choose a type…</option>}
        {cat.typeNames().map((n) => <option key={n} value={n}>{n}</option>)}
      </select>
    </span>
  );
}

function Pins({ cat, graph, node, def, input }) {
  const sockets = input ? node.inputs : node.outputs;
  const info = def && variadicInfo(graph, cat, node, input);
  return (
    <>
      <h4>{input ? "Inputs" : "Outputs"}</h4>
      {!sockets.length && <p className="hint small">none</p>}
      <table className="pins">
        <tbody>
          {sockets.map((s, i) => {
            const pin = def ? pinAt(input ? def.inputs : def.outputs, i) : null;
            const linked = edgesAt(graph, node.id, s.id, input).length > 0;
            const valued = input && s.valueType !== "flow" && !s.valueType.includes("wildcard") && !linked;
            // The value has a row of its own, the panel's whole width: a 128-bit integer's 39 digits fit.
            return (
              <Fragment key={s.id}>
                <tr data-pin={s.id} className={valued ? "valued" : ""}>
                  <td className="pin-name" title={pin && pin.helpText ? pin.helpText : s.id}>{s.label}</td>
                  <td><TypeChoice cat={cat} graph={graph} node={node} input={input} index={i} socket={s} /></td>
                  <td>{linked && <span className="hint small">linked</span>}</td>
                </tr>
                {valued && (
                  <tr className="value-row" data-value-of={s.id}>
                    <td colSpan={3}>
                      <ValueControl cat={cat} valueType={s.valueType} value={s.value} label={s.label} wide
                        onChange={(v) => edit((g) => setInput(g, node.id, s.id, v))} />
                    </td>
                  </tr>
                )}
              </Fragment>
            );
          })}
        </tbody>
      </table>
      {info && (
        <div className="row">
          <button className="secondary small" onClick={() => edit((g) => addSocket(g, cat, node.id, input))}>+ {info.pin.label}</button>
          <button className="secondary small" disabled={!info.removable} onClick={() => edit((g) => removeSocket(g, cat, node.id, input))}
            title={info.removable ? "" : "the last pin is linked or is no repeatable pin"}>− {info.pin.label}</button>
        </div>
      )}
    </>
  );
}

export function NodePanel({ selection }) {
  const cat = useApp((s) => s.catalogue);
  const doc = useApp((s) => s.doc);
  if (!doc) return null;
  const graph = doc.h.present;
  if (selection.length > 1)
    return (
      <div className="node-panel">
        <p>{selection.length} nodes selected.</p>
        {!doc.readOnly && <button className="danger" onClick={deleteSelection}>Delete them</button>}
      </div>
    );
  const node = selection.length === 1 ? nodeById(graph, selection[0]) : null;
  if (!node && doc.readOnly)
    return (
      <div className="node-panel">
        <p className="hint">Select a node to see its pins and the values of its inputs. This view is read only: {doc.kind === "macro"
          ? "a macro is looked at, not edited here."
          : "it shows the graph the session runs; \"Edit graph\" opens the stored graph to change it."}</p>
      </div>
    );
  if (!node)
    return (
      <div className="node-panel">
        <p className="hint">Select a node to see its pins and set its inputs. Add nodes from the palette on the left.</p>
        <p className="hint small">Drag from a pin to a pin to link them; Delete removes the selection; Ctrl+C, Ctrl+V copy and paste; Ctrl+Z, Ctrl+Shift+Z undo and redo; Ctrl+S saves.</p>
      </div>
    );
  const def = cat.definition(node.type);
  return (
    <div className="node-panel" data-panel-node={node.id}>
      <h3>{def ? def.label : node.type}</h3>
      <p className="small"><code>{node.type}</code> · id <code>{node.id}</code></p>
      {!def && <p className="error small">This node type is not in the agent's catalogue: the agent cannot run it (is a plugin missing?).</p>}
      {def && def.helpText && <p className="help">{def.helpText}</p>}
      {def && def.deprecated && <p className="warn small">{def.deprecated}</p>}
      {doc.readOnly ? (
        <table className="pins"><tbody>
          {[...node.inputs, ...node.outputs].map((s, i) => (
            <tr key={i}><td>{s.label}</td><td><code>{s.valueType}</code></td><td>{s.value !== undefined ? stringify(s.value) : ""}</td></tr>
          ))}
        </tbody></table>
      ) : (
        <>
          <Pins cat={cat} graph={graph} node={node} def={def} input />
          <Pins cat={cat} graph={graph} node={node} def={def} input={false} />
          <button className="danger small" onClick={deleteSelection}>Delete node</button>
        </>
      )}
    </div>
  );
}
