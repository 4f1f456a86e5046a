// The composer's "Tools" menu: which connectors this chat may use, and why one whose tools could not be
// listed is not offered.
import { useState, useSyncExternalStore } from 'react';
import { Problem } from '../ui/Problem';
import { connectorName, connectorsState, keyText } from './state';
import { connectorInChat, setConnectorInChat } from './tools';

export const listFailed = (connector: string, sentence: string) => `${connector}'s tools couldn't be listed: ${sentence}`;

export function ToolsMenu({ chatId }: { chatId: string | null }) {
  const state = connectorsState();
  // Read as the app loaded it at start: opening a chat reads nothing of its own.
  const subscribe = (l: () => void) => state.subscribe(l);
  const view = useSyncExternalStore(subscribe, () => state.view());
  const failed = useSyncExternalStore(subscribe, () => state.view().connections.map((c) => state.toolsOf(c).error ?? '').join(''));
  const [open, setOpen] = useState(false);
  const [, redraw] = useState(0);
  if (view.connections.length === 0) return null;
  return (
    <div className="tools-menu">
      <button type="button" aria-expanded={open} onClick={() => setOpen(!open)}>
        Tools
      </button>
      {open && (
        <ul aria-label="Connectors in this chat">
          {view.connections.map((c) => (
            <li key={keyText(c)}>
              <label>
                <input
                  type="checkbox"
                  disabled={chatId === null}
                  checked={chatId === null || connectorInChat(chatId, c)}
                  onChange={(e) => {
                    if (chatId === null) return;
                    setConnectorInChat(chatId, c, e.target.checked);
                    redraw((n) => n + 1);
                  }}
                />{' '}
                {connectorName(c)}
              </label>
            </li>
          ))}
        </ul>
      )}
      {failed !== '' &&
        view.connections.map((c) => {
          const error = state.toolsOf(c).error;
          return error ? <Problem key={keyText(c)} text={listFailed(connectorName(c), error)} /> : null;
        })}
    </div>
  );
}
