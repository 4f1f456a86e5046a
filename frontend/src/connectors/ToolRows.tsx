// A connector's tools as the user reads them: title or name, what it does, and whether it only reads,
// can change things or can delete.
import type { McpTool } from '../core/commands';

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
