// Imported by the entry before anything else: the first questions leave while the rest of the
// page's script is still being evaluated, and are answered by the time the root mounts.
import { askFirstQuestions } from './lib/firstQuestions';

askFirstQuestions();
