// Types for the few internal Monaco modules the editor module uses (they ship
// without declarations). Only what we call is declared.

declare module 'monaco-editor/editor/standalone/browser/standaloneServices.js' {
  export const StandaloneServices: { get<T>(id: { readonly __service: T }): T };
}

declare module 'monaco-editor/platform/clipboard/browser/clipboardService.js' {
  export class BrowserClipboardService {
    installWebKitWriteTextWorkaround(): void;
  }
}

declare module 'monaco-editor/platform/quickinput/common/quickInput.js' {
  export interface QuickPickRowLike {
    type?: 'separator';
    id?: string;
    label: string;
    description?: string;
  }
  export interface IQuickPickLike {
    items: readonly QuickPickRowLike[];
    placeholder: string;
    matchOnDescription: boolean;
    readonly selectedItems: readonly QuickPickRowLike[];
    readonly activeItems: readonly QuickPickRowLike[];
    onDidAccept(cb: () => void): { dispose(): void };
    onDidHide(cb: () => void): { dispose(): void };
    show(): void;
    hide(): void;
    dispose(): void;
  }
  export interface IInputBoxLike {
    value: string;
    prompt: string;
    validationMessage: string | undefined;
    severity: number;
    onDidChangeValue(cb: (value: string) => void): { dispose(): void };
    onDidAccept(cb: () => void): { dispose(): void };
    onDidHide(cb: () => void): { dispose(): void };
    show(): void;
    hide(): void;
    dispose(): void;
  }
  export interface IQuickInputServiceLike {
    readonly quickAccess: { show(prefix?: string): void };
    createQuickPick(options?: { useSeparators: boolean }): IQuickPickLike;
    createInputBox(): IInputBoxLike;
  }
  export const IQuickInputService: { readonly __service: IQuickInputServiceLike };
}

declare module 'monaco-editor/platform/quickinput/common/quickAccess.js' {
  export const Extensions: { Quickaccess: string };
}

declare module 'monaco-editor/platform/registry/common/platform.js' {
  export const Registry: {
    as(id: string): {
      registerQuickAccessProvider(descriptor: {
        ctor: new (...args: never[]) => unknown;
        prefix: string;
        helpEntries: { description: string; commandId?: string }[];
      }): { dispose(): void };
    };
  };
}

declare module 'monaco-editor/platform/contextview/browser/contextView.js' {
  export interface IContextMenuServiceLike {
    showContextMenu(delegate: {
      getAnchor(): { x: number; y: number };
      getActions(): readonly unknown[];
      onHide?(didCancel: boolean): void;
    }): void;
  }
  export const IContextMenuService: { readonly __service: IContextMenuServiceLike };
}

declare module 'monaco-editor/base/common/severity.js' {
  const Severity: { readonly Ignore: number; readonly Error: number };
  export default Severity;
}

declare module 'monaco-editor/base/common/actions.js' {
  export class Action {
    constructor(id: string, label?: string, cssClass?: string, enabled?: boolean, run?: () => Promise<unknown>);
    checked: boolean | undefined;
    dispose(): void;
  }
  export class Separator {}
}

declare module 'monaco-editor/editor/standalone/common/monarch/monarchCompile.js' {
  export function compile(languageId: string, json: unknown): unknown;
}

declare module 'monaco-editor/editor/standalone/common/monarch/monarchLexer.js' {
  export interface MonarchLineState {
    readonly stack: { readonly state: string };
  }
  export class MonarchTokenizer {
    constructor(languageService: unknown, themeService: unknown, languageId: string, lexer: unknown, configurationService: unknown);
    getInitialState(): MonarchLineState;
    tokenize(line: string, hasEOL: boolean, state: MonarchLineState): {
      tokens: { offset: number; type: string }[];
      endState: MonarchLineState;
    };
    dispose(): void;
  }
}
