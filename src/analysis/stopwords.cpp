// The English stopword list: words that occur in nearly every English text
// and say little about what a document is about. Written for this module:
// articles, pronouns and their forms, the auxiliary and modal verbs, the
// common prepositions and conjunctions, and a few adverbs of degree and
// frequency. Lower case, since they are compared with lower-cased tokens;
// contractions appear as the pieces the default token characters cut them
// into ("don't" gives "don" and "t").
#include "analysis/analyzer.h"

namespace quorvex::analysis {

const std::vector<std::string> &english_stopwords() {
    static const std::vector<std::string> words = {
        // articles and determiners
        "a", "an", "the", "this", "that", "these", "those", "each", "every", "either", "neither", "any", "some",
        "no", "all", "both", "few", "more", "most", "other", "such", "own", "same",
        // pronouns
        "i", "me", "my", "mine", "myself", "we", "us", "our", "ours", "ourselves", "you", "your", "yours",
        "yourself", "yourselves", "he", "him", "his", "himself", "she", "her", "hers", "herself", "it", "its",
        "itself", "they", "them", "their", "theirs", "themselves", "what", "which", "who", "whom", "whose",
        // auxiliaries and modals
        "am", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "having", "do", "does",
        "did", "doing", "will", "would", "shall", "should", "can", "could", "may", "might", "must",
        // prepositions
        "about", "above", "after", "against", "along", "among", "around", "at", "before", "behind", "below",
        "beneath", "beside", "between", "beyond", "by", "down", "during", "for", "from", "in", "inside", "into",
        "near", "of", "off", "on", "onto", "out", "outside", "over", "per", "since", "through", "throughout",
        "to", "toward", "towards", "under", "until", "up", "upon", "via", "with", "within", "without",
        // conjunctions and question words
        "and", "but", "or", "nor", "so", "yet", "if", "then", "else", "than", "because", "as", "while",
        "whether", "although", "though", "unless", "when", "where", "why", "how",
        // adverbs and particles
        "not", "only", "very", "too", "just", "also", "again", "once", "here", "there", "now", "ever", "never",
        "always", "often", "still", "already", "further", "rather", "quite",
        // pieces of contractions
        "s", "t", "d", "ll", "m", "re", "ve", "don", "doesn", "didn", "isn", "aren", "wasn", "weren", "won",
        "wouldn", "shouldn", "couldn", "cannot", "hasn", "haven", "hadn",
    };
    return words;
}

}  // namespace quorvex::analysis
