import '@fontsource/inter/latin-400.css';
import '@fontsource/inter/latin-600.css';
import 'katex/dist/katex.min.css';
import './style.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { runDiagnostics } from './probes/diagnostics';
import { errorText } from './core/ipc';
import { App } from './App';
import { app } from './core/commands';
import { registerBuiltInTools } from './chat/builtins';
import { registerDataTools } from './data/tools';
import { registerMediaTools } from './media/tools';
import { canvasPictures } from './media/pictures';
import { registerProjectTools } from './projects/tools';
import { registerConnectorTools } from './connectors/tools';
import { appWebSettings, registerWebTools, webToolsForBench } from './web/tools';
import { browserPane } from './browser/pane';
import { connectorsState } from './connectors/state';
import { installErrorLogging } from './feedback/errors';

// The page's own unexpected errors go into the app's log (their kinds and places, never their texts).
installErrorLogging();

createRoot(document.getElementById('root') as HTMLElement).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

registerDataTools();
registerMediaTools();
registerProjectTools();
registerConnectorTools();
const webSettings = appWebSettings({ open: () => browserPane().open(), address: () => browserPane().view().url });
registerWebTools(webSettings);
// The connections and their tool lists are read at start, so the first chat turn can offer them.
void connectorsState().load();

app.identifier().then(
  (identifier) => {
    registerBuiltInTools(identifier);
    // The benchmark of picture drawing calls the page's own drawing, in the tests' flavour only.
    if (identifier.endsWith('.test')) window.__velmoranPictures = canvasPictures;
    // The page fetch benchmark runs the fetch_page tool and its text function here, likewise.
    if (identifier.endsWith('.test')) window.__velmoranWebTools = webToolsForBench(webSettings);
  },
  (e) => console.error(`the chat's tools: ${errorText(e)}`),
);

runDiagnostics().catch((e) => console.error(`window checks: ${errorText(e)}`));
