// When the account-deletion dialog may submit.
import { withoutWhiteSpace } from '../../lib/format';

export const CONFIRM_WORD = 'DELETE';

export function deleteAllowed(confirm: string, password: string, codeShown: boolean, code: string): boolean {
  return confirm.trim() === CONFIRM_WORD && password !== '' && (!codeShown || withoutWhiteSpace(code).length >= 6);
}
