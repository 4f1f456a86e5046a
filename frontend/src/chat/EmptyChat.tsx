// A chat with nothing in it yet: where an answer can come from, and the way there.
import { useSyncExternalStore } from 'react';
import { modelChoices } from './choices';

export function EmptyChat({ onGo }: { onGo?: (page: 'connections' | 'models') => void }) {
  const choices = useSyncExternalStore(
    (l) => modelChoices().subscribe(l),
    () => modelChoices().view(),
  );
  const ready = choices.options.length > 0;
  return (
    <div className="empty-chat">
      <h2>{ready ? 'Start a conversation' : 'Ask anything'}</h2>
      {ready ? (
        <p>Choose a model above and write a message below.</p>
      ) : (
        <>
          <p>
            Answers come from a model: one of a cloud provider, through a connection with your API key (or your own
            OpenAI-compatible server), or one that runs on this computer from the model folders.
          </p>
          <p className="empty-actions">
            <button type="button" className="primary" onClick={() => onGo?.('connections')}>
              Add a connection
            </button>
            <button type="button" onClick={() => onGo?.('models')}>
              Local models
            </button>
          </p>
        </>
      )}
    </div>
  );
}
