// Monaco with only the contributions the application uses (all of Monaco is
// ~14 MB; this is the editor core, find, comments, clipboard, multi-cursor,
// selection helpers, quick input with the command palette and go-to-line,
// and suggestions; the languages are our own, see languages.ts).

import * as monaco from 'monaco-editor/editor/editor.api.js';
import 'monaco-editor/editor/browser/coreCommands.js';
import 'monaco-editor/editor/contrib/find/browser/findController.js';
import 'monaco-editor/editor/contrib/comment/browser/comment.js';
import 'monaco-editor/editor/contrib/clipboard/browser/clipboard.js';
import 'monaco-editor/editor/contrib/contextmenu/browser/contextmenu.js';
import 'monaco-editor/editor/contrib/multicursor/browser/multicursor.js';
import 'monaco-editor/editor/contrib/linesOperations/browser/linesOperations.js';
import 'monaco-editor/editor/contrib/lineSelection/browser/lineSelection.js';
import 'monaco-editor/editor/contrib/smartSelect/browser/smartSelect.js';
import 'monaco-editor/editor/contrib/bracketMatching/browser/bracketMatching.js';
import 'monaco-editor/editor/contrib/wordOperations/browser/wordOperations.js';
import 'monaco-editor/editor/contrib/cursorUndo/browser/cursorUndo.js';
import 'monaco-editor/editor/contrib/placeholderText/browser/placeholderText.contribution.js';
import 'monaco-editor/editor/contrib/suggest/browser/suggestController.js';
import 'monaco-editor/editor/contrib/wordHighlighter/browser/wordHighlighter.js';
import 'monaco-editor/editor/standalone/browser/quickAccess/standaloneCommandsQuickAccess.js';
import 'monaco-editor/editor/standalone/browser/quickAccess/standaloneGotoLineQuickAccess.js';
import 'monaco-editor/editor/standalone/browser/quickAccess/standaloneHelpQuickAccess.js';
import 'monaco-esm/base/browser/ui/codicons/codicon/codicon.css';
import 'monaco-esm/base/browser/ui/codicons/codicon/codicon-modifiers.css';
import EditorWorker from 'monaco-editor/editor/editor.worker.js?worker';
import { BrowserClipboardService } from 'monaco-editor/platform/clipboard/browser/clipboardService.js';

// In WebKit, Monaco's clipboard service arms a clipboard write at every key
// press and click (navigator.clipboard.write with a pending item, which the
// next press cancels), so that a later write of its own would count as one
// made during that gesture. Only the Electron fallback of its copy command
// ever makes such a write, and the arming costs every key press in WebKitGTK
// a round through the clipboard (about 3 ms on the main thread): it is left
// out. Copying goes on as before: the editor's copy event, or our own
// navigator.clipboard calls in a click.
BrowserClipboardService.prototype.installWebKitWriteTextWorkaround = () => {};

// One module worker for every language (none of ours has a worker of its own).
(self as unknown as { MonacoEnvironment: unknown }).MonacoEnvironment = {
  getWorker: () => new EditorWorker(),
};

export { monaco };
