// The questions the window waits on before it shows, asked with nothing but the bridge: the page's
// entry sends them before the framework, the dictionaries and the stores are evaluated.
import { commandTable } from './commands';
import type { AppInfo, LauncherSettings } from './types';

export interface FirstQuestions { info: Promise<AppInfo>; settings: Promise<LauncherSettings> }

let asked: FirstQuestions | null = null;

/** Sends the questions, once until taken. */
export function askFirstQuestions(): FirstQuestions {
  asked ??= { info: commandTable.appInfo(), settings: commandTable.settingsGet() };
  return asked;
}

/** The questions sent (sending them now when nobody did); the next start-up asks afresh. */
export function takeFirstQuestions(): FirstQuestions {
  const questions = askFirstQuestions();
  asked = null;
  return questions;
}
