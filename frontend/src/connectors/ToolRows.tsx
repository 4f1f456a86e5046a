// A connector's tools as the user reads them: title or name, what it does, and whether it only reads,
// can change things or can delete.
import type { McpTool } from '../core/commands';
import { Problem } from '../ui/Problem';

export const toolKind = (t: McpTool) => (t.readOnly ? 'Read-only' : t.destructive ? 'Can delete' : 'Can change things');

export function ToolRow({ tool, children }: { tool: McpTool; children?: React.ReactNode }) {
  return (
    <li className="connector-tool">
      <strong>{tool.title ?? tool.name}</strong> <span className="tool-kind">{toolKind(tool)}</span>
      {tool.description && <p className="hint">{tool.description}</p>}
      {children}
    </li>
  );
}

export function ToolList({ tools }: { tools: McpTool[] }) {
  if (tools.length === 0) return <p className="hint">This server lists no tools.</p>;
  return (
    <ul className="connector-tools" aria-label="Tools">
      {tools.map((t) => (
        <ToolRow key={t.name} tool={t} />
      ))}
    </ul>
  );
}

// The end of an add dialog: the checked tools once there are some, the last problem, then "Add" (once a
// check answered, and only while nothing changed since) and "Close".
export function AddFooter({ tools, error, canAdd, onAdd, onClose }: { tools: McpTool[] | null; error: string | null; canAdd: boolean; onAdd: () => void; onClose: () => void }) {
  return (
    <>
      {tools && <ToolList tools={tools} />}
      <Problem text={error} />
      <p>
        {tools && (
          <button type="button" disabled={!canAdd} onClick={onAdd}>
            Add
          </button>
        )}{' '}
        <button type="button" onClick={onClose}>
          Close
        </button>
      </p>
    </>
  );
}
