// The small Markdown subset used for legal documents, mod descriptions and release notes.
// Text is escaped first and tags carry no attributes built from input except the checked link.

function escape(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

export function renderInline(text: string): string {
  let s = escape(text);
  s = s.replace(/`([^`]+)`/g, '<code>$1</code>');
  s = s.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
  s = s.replace(/(^|[^*])\*([^*]+)\*/g, '$1<em>$2</em>');
  s = s.replace(/\[([^\]]*)\]\((https:\/\/[^\s)]*)\)/g, (_m, label: string, href: string) =>
    `<a href="#" data-href="${href}">${label}</a>`);
  return s;
}

export function renderMarkdown(source: string): string {
  const lines = source.replace(/\r\n?/g, '\n').split('\n').map((l) => l.replace(/\s+$/, ''));
  const blocks: string[] = [];
  let para: string[] = [];
  let list: { ordered: boolean; items: string[] } | null = null;

  const closePara = () => {
    if (para.length > 0) blocks.push(`<p>${renderInline(para.join(' '))}</p>`);
    para = [];
  };
  const closeList = () => {
    if (list) {
      const tag = list.ordered ? 'ol' : 'ul';
      blocks.push(`<${tag}>${list.items.map((i) => `<li>${renderInline(i)}</li>`).join('')}</${tag}>`);
    }
    list = null;
  };

  for (const line of lines) {
    if (line.trim() === '') { closePara(); closeList(); continue; }
    const h = /^(#{1,3}) (.*)$/.exec(line);
    if (h) {
      closePara(); closeList();
      const level = h[1].length + 1;
      blocks.push(`<h${level}>${renderInline(h[2])}</h${level}>`);
      continue;
    }
    const bullet = /^\s*[-*] (.*)$/.exec(line);
    const numbered = bullet ? null : /^\s*\d+[.)] (.*)$/.exec(line);
    const item = bullet ?? numbered;
    if (item) {
      closePara();
      const ordered = numbered !== null;
      if (list && list.ordered !== ordered) closeList();
      if (!list) list = { ordered, items: [] };
      list.items.push(item[1]);
      continue;
    }
    closeList();
    para.push(line.trim());
  }
  closePara(); closeList();
  return blocks.join('\n');
}
