// Ostrel Sample: the pages' one script. It marks the current page in the navigation,
// lets the questions fold, and adds a copy button to each command line.
"use strict";

function markCurrentPage() {
  const page = location.pathname.split("/").pop() || "index.html";
  for (const link of document.querySelectorAll("nav a")) {
    if (link.getAttribute("href") === page) {
      link.classList.add("current");
    }
  }
}

function foldAnswers() {
  for (const question of document.querySelectorAll("dl.faq dt")) {
    const answer = question.nextElementSibling;
    answer.classList.add("hidden");
    question.addEventListener("click", () => answer.classList.toggle("hidden"));
  }
}

function addCopyButtons() {
  if (!navigator.clipboard) {
    return;
  }
  for (const line of document.querySelectorAll("pre.line")) {
    const text = line.textContent;
    const button = document.createElement("button");
    button.textContent = "Copy";
    button.addEventListener("click", () => {
      navigator.clipboard.writeText(text).then(() => {
        button.textContent = "Copied";
      });
    });
    line.appendChild(button);
  }
}

markCurrentPage();
foldAnswers();
addCopyButtons();
