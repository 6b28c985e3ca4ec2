// The agent names a stored graph by its file ("./data/x.json"); a person knows it by its name.
export const readable = (message) =>
  String(message).replace(/(?:\.\/)?data\/([A-Za-z0-9][A-Za-z0-9_.-]*)\.json/g, 'the graph "$1"');
