// The deck's 24 values, grouped, each with its name, unit and value. A
// field is sent when Enter is pressed or the field is left; the server
// checks it as Deck.replace does and answers with the value it took, or with
// its message, shown beside the field. Escape puts the deck's value back.

export class DeckForm {
  constructor(form, send) {
    this.form = form;
    this.send = send;
    this.fields = new Map(); // name -> {row, input, message, text (the deck's), original}
  }

  // A deck from the server: every field redrawn with its value.
  show(deck) {
    this.form.replaceChildren();
    this.fields.clear();
    for (const group of deck.groups) {
      const set = document.createElement("fieldset");
      const legend = document.createElement("legend");
      legend.textContent = group.title;
      set.append(legend);
      for (const field of group.fields) set.append(this.row(field));
      this.form.append(set);
    }
  }

  row(field) {
    const row = document.createElement("div");
    row.className = "field";
    row.dataset.name = field.name;
    const id = `field-${field.name}`;
    const label = document.createElement("label");
    label.htmlFor = id;
    label.textContent = field.title;
    label.title = `${field.description}\nname: ${field.name}\nlabel in the deck: ${field.label}`;
    const input = document.createElement("input");
    input.type = "text";
    input.id = id;
    input.name = field.name;
    input.inputMode = field.is_count ? "numeric" : "decimal";
    input.value = field.text;
    input.title = field.text; // a value of many digits scrolls in its box: the whole of it on hover
    input.spellcheck = false;
    input.setAttribute("aria-describedby", `${id}-message`);
    const unit = document.createElement("span");
    unit.className = "unit";
    unit.textContent = field.unit === "count" ? "" : field.unit;
    const message = document.createElement("div");
    message.className = "field-message";
    message.id = `${id}-message`;
    message.setAttribute("role", "alert");
    row.append(label, input, unit, message);
    const entry = { row, input, message, text: field.text, original: field.text };
    this.fields.set(field.name, entry);

    input.addEventListener("change", () => this.submit(field.name));
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        this.submit(field.name);
      } else if (event.key === "Escape") {
        input.value = entry.text;
        this.clear(entry);
      }
    });
    return row;
  }

  submit(name) {
    const entry = this.fields.get(name);
    if (entry.input.value === entry.text && !entry.row.classList.contains("refused")) return;
    entry.row.classList.add("pending");
    this.send(name, entry.input.value);
  }

  clear(entry) {
    entry.row.classList.remove("refused", "pending");
    entry.message.textContent = "";
  }

  // The server's answer to an edit.
  answer(message) {
    const entry = this.fields.get(message.name);
    if (entry === undefined) return false;
    entry.row.classList.remove("pending");
    if (message.ok) {
      // The value as the deck took it: 4.13e6 shows as 4130000.
      entry.text = message.text;
      entry.input.value = message.text;
      entry.input.title = message.text;
      this.clear(entry);
      entry.row.classList.toggle("changed", message.text !== entry.original);
    } else {
      entry.row.classList.add("refused");
      entry.message.textContent = message.message;
    }
    return true;
  }

  // Marks the values that differ from the baseline's deck as the original ones.
  rebase() {
    for (const entry of this.fields.values()) {
      entry.original = entry.text;
      entry.row.classList.remove("changed");
    }
  }
}
