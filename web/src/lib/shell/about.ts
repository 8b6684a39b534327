// The directory rows of the About dialog.

export interface AboutRow {
  label: string;
  path: string;
}

/**
 * One "Program & config" row when the global directory lies inside the
 * program's directory, else "Program" and "Config" for whichever is known;
 * then the workspace when one is open.
 */
export function aboutDirRows(exeDir: string, globalDir: string, workspace: string): AboutRow[] {
  const rows: AboutRow[] = [];
  const inside = exeDir !== '' && (globalDir.startsWith(`${exeDir}/`) || globalDir.startsWith(`${exeDir}\\`));
  if (inside) rows.push({ label: 'Program & config', path: exeDir });
  else {
    if (exeDir) rows.push({ label: 'Program', path: exeDir });
    if (globalDir) rows.push({ label: 'Config', path: globalDir });
  }
  if (workspace) rows.push({ label: 'Workspace', path: workspace });
  return rows;
}
