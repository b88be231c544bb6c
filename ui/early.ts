// Imported by the entry before the root component: the first answers are asked while the rest of
// the page's script is still being evaluated, and are in by the time the root mounts.
import { askFirstAnswers } from './stores/firstAnswers';

void askFirstAnswers();
